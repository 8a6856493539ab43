#pragma once

#include <portaudio.h>

namespace tovira {

// PortAudio's functions, called through this table. On Linux the library is loaded when first
// needed, so a process that captures through PulseAudio's client never maps it, nor ALSA and JACK
// beneath it (and what they pull in); elsewhere it is linked as usual.
struct PortAudioFunctions {
  decltype(&Pa_Initialize) initialize;
  decltype(&Pa_GetErrorText) error_text;
  decltype(&Pa_GetLastHostErrorInfo) last_host_error_info;
  decltype(&Pa_GetDeviceCount) device_count;
  decltype(&Pa_GetDeviceInfo) device_info;
  decltype(&Pa_GetDefaultInputDevice) default_input_device;
  decltype(&Pa_OpenStream) open_stream;
  decltype(&Pa_StartStream) start_stream;
  decltype(&Pa_StopStream) stop_stream;
  decltype(&Pa_AbortStream) abort_stream;
  decltype(&Pa_CloseStream) close_stream;
  decltype(&Pa_IsStreamStopped) is_stream_stopped;
  decltype(&Pa_IsStreamActive) is_stream_active;
};

// The table filled in the platform family's way (portaudio/<family>/portaudio_library.cpp).
// Throws when the library or one of its functions cannot be found.
PortAudioFunctions load_portaudio();

}  // namespace tovira
