// The on-device model package: the names of its six files, the table of their expected sizes and
// digests, their cheap stamps, the full check of one file and the atomic installation of a verified
// staging folder. Pure file-system work on the calling thread; failures throw quorvel::Failure
// (MODEL_* codes, or "MODEL_IO_FAILED: <what>" for an operating-system error).
#pragma once

#include <string_view>

namespace quorvel::local_model {

inline constexpr std::string_view kPackageName = "bilingual-v1";
inline constexpr std::string_view kEncoder = "encoder-epoch-99-avg-1.int8.onnx";
inline constexpr std::string_view kDecoder = "decoder-epoch-99-avg-1.onnx";
inline constexpr std::string_view kJoiner = "joiner-epoch-99-avg-1.int8.onnx";
inline constexpr std::string_view kTokens = "tokens.txt";
inline constexpr std::string_view kBpeVocab = "bpe.vocab";
inline constexpr std::string_view kPunctuation = "model.int8.onnx";
inline constexpr std::string_view kArchive = "punct.tar.bz2";

}  // namespace quorvel::local_model
