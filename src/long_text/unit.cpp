/*
 * Builds the JSON body for one unit, putting its token and time limits beside the model, system
 * prompt and text.
 */
#include "src/long_text/unit.hpp"

namespace quorvel::long_text {

json::Value service_body(std::string_view model, const LongTextUnit& unit) {
  json::Value body = json::Value::object();
  body["long_text"] = {{"max_tokens", unit.max_tokens}, {"timeout_seconds", unit.timeout_seconds}, {"version", 1}};
  body["model"] = std::string(model);
  body["system"] = unit.system;
  body["text"] = unit.text;
  return body;
}

}  // namespace quorvel::long_text
