/*
 * Loads the PortAudio shared library at run time and fills a table of function pointers from it,
 * so the program can report a missing library as an error instead of failing to start. A constexpr
 * list pairs each slot with its exported name, and loading walks that list. The result is a full
 * table or an exception.
 */
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <tuple>

#include "audio/portaudio/portaudio_functions.h"

namespace tovira {
namespace {

// A slot of the table and the name the library exports its function by.
template <typename Function>
struct Symbol {
  // A pointer to member: it says which field to fill without needing a table yet, which lets the
  // list be constexpr.
  Function PortAudioFunctions::*slot;
  const char* name;
};
// Deduces the function type from the slot, so the entries below need not spell it out.
template <typename Function>
Symbol(Function PortAudioFunctions::*, const char*) -> Symbol<Function>;

// A tuple rather than an array, because each entry's type depends on its function's signature. A
// new slot in the table needs an entry here, or it stays null.
constexpr std::tuple SYMBOLS{
    Symbol{&PortAudioFunctions::initialize, "Pa_Initialize"},
    Symbol{&PortAudioFunctions::error_text, "Pa_GetErrorText"},
    Symbol{&PortAudioFunctions::last_host_error_info, "Pa_GetLastHostErrorInfo"},
    Symbol{&PortAudioFunctions::device_count, "Pa_GetDeviceCount"},
    Symbol{&PortAudioFunctions::device_info, "Pa_GetDeviceInfo"},
    Symbol{&PortAudioFunctions::default_input_device, "Pa_GetDefaultInputDevice"},
    Symbol{&PortAudioFunctions::open_stream, "Pa_OpenStream"},
    Symbol{&PortAudioFunctions::start_stream, "Pa_StartStream"},
    Symbol{&PortAudioFunctions::stop_stream, "Pa_StopStream"},
    Symbol{&PortAudioFunctions::abort_stream, "Pa_AbortStream"},
    Symbol{&PortAudioFunctions::close_stream, "Pa_CloseStream"},
    Symbol{&PortAudioFunctions::is_stream_stopped, "Pa_IsStreamStopped"},
    Symbol{&PortAudioFunctions::is_stream_active, "Pa_IsStreamActive"},
};

template <typename Function>
void bind(PortAudioFunctions& functions, void* library, const Symbol<Function>& symbol) {
  void* found = ::dlsym(library, symbol.name);
  if (found == nullptr) {
    throw std::runtime_error(std::string("the audio library has no ") + symbol.name);
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  functions.*symbol.slot = reinterpret_cast<Function>(found);
}

}  // namespace

PortAudioFunctions load_portaudio() {
  // Global, so that the handlers of the sound libraries beneath it can be found by name; never
  // unloaded.
  void* library = ::dlopen("libportaudio.so.2", RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    // Reading the message also clears it, so it is fetched once and kept.
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
    throw std::runtime_error(std::string("the audio library could not be loaded: ") +
                             (why != nullptr ? why : "libportaudio.so.2"));
  }
  PortAudioFunctions functions{};
  // Binds in list order; the first name not found throws and the partly filled table is dropped.
  std::apply([&](const auto&... symbol) { (bind(functions, library, symbol), ...); }, SYMBOLS);
  return functions;
}

}  // namespace tovira
