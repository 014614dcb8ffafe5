/*
 * Binds the sherpa-onnx C functions at run time: load_sherpa_onnx maps a library file and fills a
 * table of function pointers, and sherpa_onnx keeps one such table for the process. A table is
 * handed out complete or not at all, since one missing symbol unmaps the library and throws. The
 * process-wide loader stores a Failure as well as a success, so later callers get the first
 * outcome without another attempt.
 */
#include "src/local_asr/sherpa_library.hpp"

#include <dlfcn.h>

#include <string>
#include <variant>

#include "base/failure.hpp"

#ifndef QUORVEL_SHERPA_ONNX_LIBRARY
#error "QUORVEL_SHERPA_ONNX_LIBRARY names the sherpa-onnx C library found by the build"
#endif

namespace quorvel::local_asr {

namespace {

constexpr std::string_view kLoadFailed = "LOCAL_MODEL_LOAD_FAILED";

// F is deduced from the table member, so the cast takes the signature declared in sherpa_onnx.hpp.
// The compiler cannot check that the name string and the member belong together.
template <typename F>
void resolve(void* library, const char* name, F& out) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) throw Failure(std::string(kLoadFailed), std::string("the library lacks ") + name);
  out = reinterpret_cast<F>(symbol);
}

}  // namespace

SherpaOnnx load_sherpa_onnx(const std::filesystem::path& path) {
  // An absolute path only: a bare name would make the loader search the library path.
  if (!path.is_absolute()) throw Failure(std::string(kLoadFailed), "the library path is not absolute");
  // RTLD_NOW: a library that cannot resolve its own dependencies fails here, not in mid-recognition.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* reason = ::dlerror();
    throw Failure(std::string(kLoadFailed), reason != nullptr ? reason : path.string());
  }
  SherpaOnnx api{};
  try {
    resolve(library, "SherpaOnnxCreateOnlineRecognizer", api.create_online_recognizer);
    resolve(library, "SherpaOnnxDestroyOnlineRecognizer", api.destroy_online_recognizer);
    resolve(library, "SherpaOnnxCreateOnlineStream", api.create_online_stream);
    resolve(library, "SherpaOnnxCreateOnlineStreamWithHotwords", api.create_online_stream_with_hotwords);
    resolve(library, "SherpaOnnxDestroyOnlineStream", api.destroy_online_stream);
    resolve(library, "SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform);
    resolve(library, "SherpaOnnxOnlineStreamInputFinished", api.input_finished);
    resolve(library, "SherpaOnnxIsOnlineStreamReady", api.is_ready);
    resolve(library, "SherpaOnnxDecodeOnlineStream", api.decode);
    resolve(library, "SherpaOnnxGetOnlineStreamResultAsJson", api.result_as_json);
    resolve(library, "SherpaOnnxDestroyOnlineStreamResultJson", api.destroy_result_json);
    resolve(library, "SherpaOnnxCreateOfflinePunctuation", api.create_offline_punctuation);
    resolve(library, "SherpaOnnxDestroyOfflinePunctuation", api.destroy_offline_punctuation);
    // These two names start with SherpaOffline, without "Onnx", as in the declarations.
    resolve(library, "SherpaOfflinePunctuationAddPunct", api.add_punct);
    resolve(library, "SherpaOfflinePunctuationFreeText", api.free_text);
  } catch (...) {
    ::dlclose(library);  // nothing of it was called yet
    throw;
  }
  return api;
}

const SherpaOnnx& sherpa_onnx() {
  // Loaded once, by the first caller; the others wait for it (a function-local static).
  static const std::variant<SherpaOnnx, Failure> loaded = []() -> std::variant<SherpaOnnx, Failure> {
    // An exception leaving the initialiser would leave the static unset and make the next caller
    // load again; returning the Failure as a value settles the outcome.
    try {
      return load_sherpa_onnx(QUORVEL_SHERPA_ONNX_LIBRARY);
    } catch (const Failure& failure) { return failure; }
  }();
  // Throws a copy, so the stored failure remains for the next caller.
  if (const auto* failure = std::get_if<Failure>(&loaded)) throw *failure;
  // Refers to the static, so callers may keep the address beyond this call, as the deleters in
  // native.cpp do.
  return std::get<SherpaOnnx>(loaded);
}

}  // namespace quorvel::local_asr
