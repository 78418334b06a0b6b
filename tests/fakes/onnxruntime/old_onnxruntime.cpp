// A stand-in of an older ONNX Runtime, built as a shared library: its entry point answers,
// reports release 1.16.3 and offers no function table of the version the service asks for,
// as a release older than that version does.
#include <cstdint>

#include "ocr/onnx_api.hpp"

namespace onnx = ostrelo::ocr::onnx;

namespace {

// Release 1.16 offers the tables up to version 16 only; none of them is declared here.
const onnx::Api* OSTRELO_ORT_CALL get_api(std::uint32_t) noexcept { return nullptr; }

const char* OSTRELO_ORT_CALL version_string() noexcept { return "1.16.3"; }

const onnx::ApiBase kBase{get_api, version_string};

}  // namespace

extern "C" __attribute__((visibility("default"))) const onnx::ApiBase* OrtGetApiBase() noexcept {
  return &kBase;
}
