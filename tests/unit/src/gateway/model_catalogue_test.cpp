// Reading the service's model catalogue: the strict form, the filter, the page's form; and the
// bootstrap failure as the page sees it.
#include "src/gateway/model_catalogue.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/gateway/bootstrap.hpp"

namespace quorvel::gateway {
namespace {

// "id/kind" joined by spaces, or the failure's code.
std::string read(std::string_view body) {
  try {
    std::string out;
    for (const auto& model : read_model_catalogue(body)) out += (out.empty() ? "" : " ") + model.id + "/" + model.kind;
    return out;
  } catch (const Failure& failure) { return failure.code(); }
}

TEST(ModelCatalogue, KeepsSpeechAndTextEntriesInOrderAndRefusesMalformedReplies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"id":"a","kind":"speech"},{"id":"e","kind":"embedding"},{"id":"t","kind":"text"},{"id":"b","kind":"speech"}])",
       "a/speech t/text b/speech"},
      {R"([])", ""},
      {" [ ] \n", ""},
      {R"([{"id":"","kind":"speech"},{"id":"x","kind":"text"}])", "x/text"},  // an empty id is dropped
      {R"([{"id":"a","kind":"Speech"},{"id":"b","kind":" text"}])", ""},      // kinds match exactly
      {R"([["a","speech"],{"kind":"text","id":"b","extra":1}])",
       "a/speech b/text"},                                                    // pair form, other members ignored
      {R"([{"kind":"speech"}])", "MODEL_CATALOG_INVALID"},                    // no id
      {R"([{"id":"a"}])", "MODEL_CATALOG_INVALID"},                           // no kind
      {R"([{"id":"a","id":"b","kind":"speech"}])", "MODEL_CATALOG_INVALID"},  // a repeated member
      {R"([{"id":7,"kind":"speech"}])", "MODEL_CATALOG_INVALID"},
      {R"([{"id":"a","kind":null}])", "MODEL_CATALOG_INVALID"},
      {R"({"models":[]})", "MODEL_CATALOG_INVALID"},
      {R"([] x)", "MODEL_CATALOG_INVALID"},  // trailing text
      {"", "MODEL_CATALOG_INVALID"},
      {"<html>", "MODEL_CATALOG_INVALID"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read(body), expected) << body;
}

TEST(ModelCatalogue, ThePageGetsIdThenKind) {
  EXPECT_EQ(json::write(model_catalogue_json({{"a", "speech"}, {"t", "text"}})),
            R"([{"id":"a","kind":"speech"},{"id":"t","kind":"text"}])");
  EXPECT_EQ(json::write(model_catalogue_json({})), "[]");
}

TEST(BootstrapFailureJson, CarriesTheStatusOrNull) {
  EXPECT_EQ(json::write(BootstrapFailure{"BOOTSTRAP_HTTP_ERROR", 503}.to_json()),
            R"({"code":"BOOTSTRAP_HTTP_ERROR","httpStatus":503})");
  EXPECT_EQ(json::write(BootstrapFailure{"NETWORK_TIMEOUT", std::nullopt}.to_json()),
            R"({"code":"NETWORK_TIMEOUT","httpStatus":null})");
}

}  // namespace
}  // namespace quorvel::gateway
