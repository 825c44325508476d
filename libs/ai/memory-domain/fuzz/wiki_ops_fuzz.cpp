// Wiki operations in sequence on a small wiki. The input is either a JSON
// list of operations or bytes that pick operations and their members from
// small tables of slugs, names and ids. After every operation: a rejection
// changed no byte; every page sits under its own slug; no claim id has left
// the pages and merge records; the wiki reads back equal and writes the same
// bytes again.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory_domain/ids.hpp"
#include "memory_domain/wiki/ops.hpp"

namespace {

namespace json = platform::json;
using memory_domain::models::ClaimStatus;
using memory_domain::models::EntityKind;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiOp;
using memory_domain::models::WikiOpType;
using memory_domain::models::WikiPage;
using memory_domain::wiki::Wiki;

// Mixes seeded pages, unused slugs and malformed ones. "people/ann" is a prefix of "people/anna"
// without being its folder, so a prefix test that forgets the slash would touch the wrong page.
constexpr std::string_view kSlugs[] = {"people/ann", "people/anna", "people/ann/work", "people/ann/work/old",
                                       "people/anna/work", "orgs/acme", "notes/x", "me", "people/bo",
                                       "topics/tea", "people/user", "", "Bad Slug", "people/ann/home",
                                       "notes/x/y", "a/b/c/d"};
// Holds pairs that differ only in case or outer spaces, such as "Likes tea" and " likes TEA ",
// along with empty, blank, punctuation-only and non-ASCII texts.
constexpr std::string_view kTexts[] = {"Likes tea", " likes TEA ", "Ann", "Anna", "Work", "work", "Home",
                                       "", " ", "Ölund", "東京", "Works at", "!!", "Family Life", "x", "Acme"};
// The first six are the claims of the seeded wiki; the last two match none of them.
constexpr std::string_view kClaims[] = {"clm_1", "clm_2", "clm_3", "clm_4", "clm_5", "clm_6", "men_x", ""};

WikiClaim claim(std::string id, std::string text, std::optional<std::string> section = std::nullopt) {
  WikiClaim c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.section = std::move(section);
  return c;
}

Wiki seeded_wiki() {
  Wiki w;
  auto add = [&](std::string slug, std::string title, std::optional<EntityKind> kind) -> WikiPage& {
    // The slug is copied here because it is needed again as the key below. Page and key must carry
    // the same slug, which check requires after every operation.
    WikiPage page = WikiPage::make(slug, std::move(title), "", 1);
    page.kind = kind;
    return w.pages.insert_or_assign(slug, std::move(page));
  };
  WikiPage& ann = add("people/ann", "Ann", EntityKind::kPerson);
  // This reference is used only until the next page is added; later edits look their page up
  // again, so nothing relies on references surviving an insertion.
  ann.claims = {claim("clm_1", "Likes tea", "Food"), claim("clm_2", "Plays chess", "Work")};
  ann.aliases = {"Annie"};
  ann.relations = {{"works_at", "orgs/acme"}, {"knows", "people/anna"}};
  ann.links = {"notes/x", "people/anna"};
  // With the page below it this makes a chain two levels deep: old is part of work, which is part
  // of ann.
  add("people/ann/work", "Work", std::nullopt).part_of = "people/ann";
  w.page("people/ann/work")->claims = {claim("clm_3", "Teaches")};
  add("people/ann/work/old", "Old", std::nullopt).part_of = "people/ann/work";
  add("people/anna", "Anna", EntityKind::kPerson).claims = {claim("clm_4", "Lives in Oslo")};
  add("people/anna/work", "Work", std::nullopt).part_of = "people/anna";
  add("orgs/acme", "Acme", EntityKind::kOrg);
  add("notes/x", "X", std::nullopt).claims = {claim("clm_5", "A note"), claim("clm_6", "Gone")};
  // A deleted claim stays in its page, and claim_ids still counts it, since that function ignores
  // the status.
  w.page("notes/x")->claims[1].status = ClaimStatus::kDeleted;
  add("me", "Me", EntityKind::kMe);
  w.reviewed_pairs = {"people/ann|people/anna"};
  // Comes after all the direct edits above, so the summaries are made from the finished pages.
  w.refresh_folder_summaries();
  return w;
}

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  // Past the end it yields 0, so an operation begun on the last bytes is still completed: a
  // missing flag byte sets no member and a missing index picks the first entry.
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  // The remainder keeps any byte inside the table: 18 on the 16 slugs gives entry 2,
  // "people/ann/work".
  template <std::size_t N>
  std::string pick(const std::string_view (&table)[N]) { return std::string(table[next() % N]); }
};

WikiOp op_from(Bytes& in) {
  WikiOp op;
  op.op = static_cast<WikiOpType>(in.next() % 18);
  op.page_slug = in.pick(kSlugs);
  // Both flag bytes come before the member values, and a member uses up bytes only if its flag is
  // set. With present = 5 the next bytes give the title and the claim id. Reordering these lines
  // changes what saved inputs mean.
  const std::uint8_t present = in.next();
  const std::uint8_t more = in.next();
  if (present & 1) op.title = in.pick(kTexts);
  if (present & 2) op.summary = in.pick(kTexts);
  if (present & 4) op.claim_id = in.pick(kClaims);
  if (present & 8) op.text = in.pick(kTexts);
  if (present & 16) op.target_slug = in.pick(kSlugs);
  if (present & 32) op.kind = static_cast<EntityKind>(in.next() % 6);
  if (present & 64) op.section = in.pick(kTexts);
  if (present & 128) op.relation = in.pick(kTexts);
  // Braces evaluate left to right, so the two picks take their bytes in a fixed order.
  if (more & 1) op.aliases = {in.pick(kTexts), in.pick(kTexts)};
  if (more & 2) op.qualifier = in.pick(kTexts);
  if (more & 4) op.disambiguation = in.pick(kTexts);
  // Two bits give three states: 8 sets false, 24 sets true, and without the 8 the member stays
  // absent.
  if (more & 8) op.sensitive = (more & 16) != 0;
  if (more & 32) op.claim_ids = {in.pick(kClaims), in.pick(kClaims)};
  if (more & 64) op.mention = in.pick(kTexts);
  if (more & 128) op.candidates = {in.pick(kSlugs), in.pick(kSlugs)};
  // This byte is always consumed. The repeated id exercises duplicates.
  if (in.next() & 1) op.reflection_ids = {"r1", "r1"};
  return op;
}

std::set<std::string> claim_ids(const Wiki& w) {
  std::set<std::string> ids;
  for (const auto& [slug, page] : w.pages)
    for (const WikiClaim& c : page.claims) ids.insert(c.id);
  // Ids of merged pages and of their folded parts count as kept, so a merge may move a claim out
  // of the pages without losing it.
  for (const auto& [slug, record] : w.merged) {
    ids.insert(record.claim_ids.begin(), record.claim_ids.end());
    for (const auto& part : record.parts)
      if (part.folded) ids.insert(part.folded->claim_ids.begin(), part.folded->claim_ids.end());
  }
  return ids;
}

// The wiki with its text and claim ids as they stand between operations.
struct Checked {
  Wiki wiki;
  std::string text;
  std::set<std::string> ids;
};

void check(Checked& state, const WikiOp& op) {
  Wiki& w = state.wiki;
  const auto result = w.apply(op, 7);
  std::string after = json::write_text(w);
  // Comparing the written text catches an operation that changed something before it was refused.
  if (!result && after != state.text) std::abort();
  for (const auto& [slug, page] : w.pages)
    if (slug != page.slug) std::abort();
  std::set<std::string> ids = claim_ids(w);
  // One direction only: new ids may appear, but none may vanish. As the set is renewed after each
  // operation, ids added along the way are guarded too.
  for (const std::string& id : state.ids)
    if (!ids.contains(id)) std::abort();
  auto again = json::read_text<Wiki>(after);
  if (!again || !(*again == w) || json::write_text(*again) != after) std::abort();
  // Replaced only after the checks, so the next operation is compared with the wiki as this one
  // left it.
  state.text = std::move(after);
  state.ids = std::move(ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The seed wiki, its text and its ids are made once per process and copied for each input, so no
  // input sees another's changes.
  static const Wiki start = seeded_wiki();
  static const std::string start_text = json::write_text(start);
  static const std::set<std::string> start_ids = claim_ids(start);
  // Named so that it lives until the function returns; a temporary would be gone before the first
  // operation.
  memory_domain::ids::SeedScope scope(memory_domain::ids::Seed{});
  Checked state{start, start_text, start_ids};
  // Byte mode loses no operation type to this test: '[' is 91 and 91 % 18 = 1, which a first byte
  // of 1 also gives.
  if (size > 0 && data[0] == '[') {
    auto ops = json::read_text<std::vector<WikiOp>>(std::string_view(reinterpret_cast<const char*>(data), size));
    // Each operation writes and rereads the whole wiki, so the length is capped to keep one input
    // quick.
    if (!ops || ops->size() > 64) return 0;
    for (const WikiOp& op : *ops) check(state, op);
    return 0;
  }
  Bytes in{data, size};
  // The end is tested only between operations, so a single byte still makes one full operation and
  // an empty input makes none.
  for (int n = 0; n < 48 && !in.done(); ++n) check(state, op_from(in));
  return 0;
}
