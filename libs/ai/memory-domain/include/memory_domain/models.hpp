#pragma once
// The memory's records and their identifier helpers.

#include <string>

namespace memory_domain::models {

// `ids::new_id` with each record's prefix.
std::string conv_id();   // "conv_…", conversations
std::string msg_id();    // "msg_…", messages
std::string obs_id();    // "obs_…", observations
std::string ref_id();    // "ref_…", reflections
std::string claim_id();  // "clm_…", wiki claims

}  // namespace memory_domain::models
