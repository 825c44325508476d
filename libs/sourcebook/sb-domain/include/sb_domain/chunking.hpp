#pragma once
// Cutting a source's blocks into passages of about 1600 characters: blocks
// over 2400 characters are split at sentence ends, short neighbours are
// joined, and each passage's locator spans its first to its last block.
// Sizes are Unicode characters. Pure; callable from any thread.

#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

#include "sb_domain/model.hpp"

namespace sb_domain::chunking {

inline constexpr std::size_t kMaxBlockChars = 2400;
inline constexpr std::size_t kPassageChars = 1600;

// The passages of one source, numbered from 0, ids "<source id>:<seq>".
std::vector<model::Chunk> chunk_blocks(std::string_view source_id, model::Kind kind,
                                       const std::vector<model::Block>& blocks);

// The block itself when it has at most 2400 characters, else pieces cut
// between sentences, each with a copy of its locator and heading.
std::vector<model::Block> split_long(const model::Block& block);

// The passage locator of a kind from its first and last block's locators.
platform::json::Object merge_locators(model::Kind kind, const platform::json::Object& first,
                                      const platform::json::Object& last);

// A copy of the value under `key`, or null when there is none.
platform::json::Value get(const platform::json::Object& locator, std::string_view key);

}  // namespace sb_domain::chunking
