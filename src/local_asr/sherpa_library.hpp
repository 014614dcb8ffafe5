// The sherpa-onnx library, mapped on the first recognition rather than at start-up: commands that
// never recognise speech start without it and ONNX Runtime. The functions of sherpa_onnx.hpp are
// reached through the pointers of `SherpaOnnx`. Loading is thread-safe and happens at most once per
// process for the build's library; the library then stays mapped until the process ends.
#pragma once

#include <filesystem>

#include "src/local_asr/sherpa_onnx.hpp"

namespace quorvel::local_asr {

struct SherpaOnnx {
  decltype(&SherpaOnnxCreateOnlineRecognizer) create_online_recognizer;
  decltype(&SherpaOnnxDestroyOnlineRecognizer) destroy_online_recognizer;
  decltype(&SherpaOnnxCreateOnlineStream) create_online_stream;
  decltype(&SherpaOnnxCreateOnlineStreamWithHotwords) create_online_stream_with_hotwords;
  decltype(&SherpaOnnxDestroyOnlineStream) destroy_online_stream;
  decltype(&SherpaOnnxOnlineStreamAcceptWaveform) accept_waveform;
  decltype(&SherpaOnnxOnlineStreamInputFinished) input_finished;
  decltype(&SherpaOnnxIsOnlineStreamReady) is_ready;
  decltype(&SherpaOnnxDecodeOnlineStream) decode;
  decltype(&SherpaOnnxGetOnlineStreamResultAsJson) result_as_json;
  decltype(&SherpaOnnxDestroyOnlineStreamResultJson) destroy_result_json;
  decltype(&SherpaOnnxCreateOfflinePunctuation) create_offline_punctuation;
  decltype(&SherpaOnnxDestroyOfflinePunctuation) destroy_offline_punctuation;
  decltype(&SherpaOfflinePunctuationAddPunct) add_punct;
  decltype(&SherpaOfflinePunctuationFreeText) free_text;
};

// Maps the library file at `path` and resolves every function. "LOCAL_MODEL_LOAD_FAILED" (with the
// loader's reason) when the file is missing, is no loadable library or lacks a function. The
// library is never unmapped: ONNX Runtime keeps threads and state that outlive any handle.
SherpaOnnx load_sherpa_onnx(const std::filesystem::path& path);

// The library the build linked against (the fixed path chosen at configure time; no outside input
// names it), loaded on the first call. A failed load throws the same code on every call.
const SherpaOnnx& sherpa_onnx();

}  // namespace quorvel::local_asr
