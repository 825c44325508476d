/*
 * Lists the JSON members of a model entry and of its permissions, for json::read_text and
 * json::write_text to go by. The nested inference options and each permission are handled by their
 * own records, so an error inside one of them refuses the whole model entry. A member that is
 * neither optional nor marked as defaulted must be present.
 */
#include "models_api/openai_compat.hpp"

namespace models_api::openai_compat {

namespace json = platform::json;

const json::Record<OpenAIPermission>& describe(json::Tag<OpenAIPermission>) {
  using R = OpenAIPermission;
  // Only group may be missing. It is marked so that absence is written as null, while an unmarked
  // optional would be left out of the text.
  static const json::Record<R> record{"OpenAIPermission",
                                      {
                                          json::field("id", &R::id),
                                          json::field("object", &R::object),
                                          json::field("created", &R::created),
                                          json::field("allow_create_engine", &R::allow_create_engine),
                                          json::field("allow_sampling", &R::allow_sampling),
                                          json::field("allow_logprobs", &R::allow_logprobs),
                                          json::field("allow_search_indices", &R::allow_search_indices),
                                          json::field("allow_view", &R::allow_view),
                                          json::field("allow_fine_tuning", &R::allow_fine_tuning),
                                          json::field("organization", &R::organization),
                                          json::field("group", &R::group, json::null_when_absent),
                                          json::field("is_blocking", &R::is_blocking),
                                      }};
  return record;
}

const json::Record<OpenAIModel>& describe(json::Tag<OpenAIModel>) {
  using R = OpenAIModel;
  // The order of this list is the order in the written text, so moving a line changes what is
  // stored. Three kinds of absence meet here: defaulted members may be missing but not null,
  // unmarked optionals such as context_window are left out when absent, and parent is written as
  // null. The members id, object, created and owned_by are required.
  static const json::Record<R> record{"OpenAIModel",
                                      {
                                          json::field("inference_options", &R::inference_options, json::defaulted),
                                          json::field("context_window", &R::context_window),
                                          json::field("max_output_tokens", &R::max_output_tokens),
                                          json::field("supports_streaming", &R::supports_streaming),
                                          json::field("supports_functions", &R::supports_functions),
                                          json::field("supports_vision", &R::supports_vision),
                                          json::field("supports_json_mode", &R::supports_json_mode),
                                          json::field("id", &R::id),
                                          json::field("object", &R::object),
                                          json::field("created", &R::created),
                                          json::field("owned_by", &R::owned_by),
                                          json::field("permission", &R::permission),
                                          json::field("root", &R::root, json::defaulted),
                                          json::field("parent", &R::parent, json::null_when_absent),
                                      }};
  return record;
}

}  // namespace models_api::openai_compat
