/*
 * Fills the function table with the addresses of PortAudio's functions as the linker bound them,
 * so nothing is looked up at run time.
 */
#include "audio/portaudio/portaudio_functions.h"

namespace tovira {

// Linked as usual: the table holds the library's own functions.
PortAudioFunctions load_portaudio() {
  // A member left out here would be a null pointer, found only when it is called.
  return {
      .initialize = &Pa_Initialize,
      .error_text = &Pa_GetErrorText,
      .last_host_error_info = &Pa_GetLastHostErrorInfo,
      .device_count = &Pa_GetDeviceCount,
      .device_info = &Pa_GetDeviceInfo,
      .default_input_device = &Pa_GetDefaultInputDevice,
      .open_stream = &Pa_OpenStream,
      .start_stream = &Pa_StartStream,
      .stop_stream = &Pa_StopStream,
      .abort_stream = &Pa_AbortStream,
      .close_stream = &Pa_CloseStream,
      .is_stream_stopped = &Pa_IsStreamStopped,
      .is_stream_active = &Pa_IsStreamActive,
  };
}

}  // namespace tovira
