#include "memory_domain/models.hpp"

#include "memory_domain/ids.hpp"

namespace memory_domain::models {

std::string conv_id() { return ids::new_id("conv"); }
std::string msg_id() { return ids::new_id("msg"); }
std::string obs_id() { return ids::new_id("obs"); }
std::string ref_id() { return ids::new_id("ref"); }
std::string claim_id() { return ids::new_id("clm"); }

}  // namespace memory_domain::models
