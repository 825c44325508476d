/*
 * Holds the instructions and JSON schemas for the model calls, and turns a schema's text into the
 * form the provider takes. Instructions and schemas work in pairs: the text tells the model what
 * to write, the schema fixes the members of the answer, and the calling code reads those members
 * by name. Renaming a member therefore means changing the instruction, the schema and the reader
 * together. The texts are constants, so nothing here depends on the order of calls.
 */
#include "sb_wiki/prompts.hpp"

#include <platform/json/parse.hpp>

namespace sb_wiki::prompts {

// Goes with kExtractSchema, whose four required lists (sections, facts, methods, placements) are
// the four described here. Sections are named by the keys shown in the prompt and passages by
// number, so an answer makes sense only next to the part it was made from; the last line of the
// text keeps citations within that part. Placements are asked for as "Domain > Area", and ">" is
// also a separator that Wiki::find_area splits a path at.
const std::string_view kExtract =
    "You turn one part of a source (a web page, video transcript or PDF) into wiki entries.\n"
    "The wiki is read later to answer questions, so capture what a reader might ask about, accurately.\n"
    "You don't judge whether the source is right: you record what it says. Opinions, predictions and\n"
    "advice stay marked as such (\"recommends\", \"argues\", \"claims\").\n"
    "\n"
    "Return JSON with:\n"
    "- sections: for every section key shown (S1, S2, ...), one or two plain sentences saying what that\n"
    "  section says (not \"this section discusses\").\n"
    "- facts: each is one short, self-contained statement (understandable without the passage) filed under\n"
    "  the topic it is about. Keep exact numbers, units, names, dates and conditions. Don't open with \"The\n"
    "  source/guide/video says\": the source is recorded with every fact; only mark opinions, advice and\n"
    "  warnings (\"recommends\", \"warns\"). Don't remark on what the source leaves out. Cite the passage\n"
    "  numbers it rests on. A topic is a concept, person, organisation, product, place or event someone\n"
    "  might look up: a short noun phrase. Reuse an existing page title (listed) when it is the same\n"
    "  subject. Prefer a handful of well-chosen topics over many tiny ones; file each fact once, under\n"
    "  its most useful topic. You may link another topic inside the text as [[Its Title]].\n"
    "- methods: procedures the source actually teaches (recipes, techniques, playbooks, step-by-step\n"
    "  instructions). Title them \"How to ...\". Steps in order, imperative, with exact quantities,\n"
    "  timings and conditions, each cited. Notes hold tips, warnings, conditions and variations. If a\n"
    "  method listed as started earlier in this source continues here, use its exact title and give\n"
    "  only the new steps. Don't invent steps; don't turn a description into a method. Don't repeat a\n"
    "  method's steps as facts.\n"
    "\n"
    "- placements: for every topic and method title you used, where it belongs on the wiki's map, as\n"
    "  \"Domain > Area\" (e.g. \"Marketing > Email\", \"Health > Sleep\"). Reuse an area listed under MAP when it\n"
    "  fits; otherwise name a new one. A domain is a broad field (a whole library has a few dozen at most);\n"
    "  an area is a subfield within it (a handful to a few dozen per domain), never a single topic.\n"
    "\n"
    "Skip sponsor reads, ads, requests to like or subscribe, navigation, reference lists and boilerplate.\n"
    "Write in the source's own language. Usually 8 to 25 facts for a part this size; fewer when it's thin.\n"
    "Cite only the passage numbers shown in this part.\n";

// Asks for placements alone, in the shape of kPlacementsSchema. Here "page" is to hold a page id,
// whereas in kExtract the same member holds a topic or method title. The description of domains
// and areas repeats the one in kExtract; if the two drift apart, pages end up on the map by
// different rules.
const std::string_view kPlace =
    "You place wiki pages on the wiki's map. For each page id given, say where it belongs as\n"
    "\"Domain > Area\". The map has two levels: a domain is a broad field (a whole library has a few dozen at "
    "most), an\n"
    "area is a subfield within it (a handful to a few dozen per domain), never a single topic. Reuse an\n"
    "area that exists when it fits; name a new one only when none does. Use the language of the existing\n"
    "map, else English. Return JSON with every page id given.\n";

// Builder::source_page supplies what this text refers to: the maker can come from the "author" or
// "channel" members of the meta it shows, and the pages that may be linked are those under "WIKI
// PAGES MADE FROM IT".
const std::string_view kSourceSummary =
    "You write the summary at the top of a source's wiki page: 2 to 4 sentences saying what\n"
    "kind of source it is, who made it if known, and its main points or argument. Plain, specific, no hype.\n"
    "You may link wiki pages listed as [[Their Title]]. Write in the source's language. Return JSON.\n";

// Used by Builder::summarise on the blocks that refresh_summaries builds. Each block opens with
// "PAGE", the id, the title and the kind, which is where the model finds the ids to return and can
// tell a domain or area page. The claim lines end in "(from ...)", which is what makes it possible
// to say which sources disagree.
const std::string_view kSummaries =
    "You write the one-line summaries in a wiki's index. For each page, one or two sentences that\n"
    "say what the page covers and its gist, so someone scanning the index knows whether to open it.\n"
    "Mention which sources disagree if they do. For a domain or area page, say what range of subjects it\n"
    "holds. No citations. Return JSON with every page id given.\n";

// Every object: "type", "additionalProperties" false, "required", "properties".
const std::string_view kExtractSchema = R"({"name":"wiki_extract","type":"object","additionalProperties":false,)"
    R"("required":["sections","facts","methods","placements"],"properties":{)"
    R"("sections":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["key","summary"],)"
    R"("properties":{"key":{"type":"string"},"summary":{"type":"string"}}}},)"
    R"("facts":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["topic","text","cites"],)"
    R"("properties":{"topic":{"type":"string"},"text":{"type":"string"},)"
    R"("cites":{"type":"array","items":{"type":"integer"}}}}},)"
    R"("methods":{"type":"array","items":{"type":"object","additionalProperties":false,)"
    R"("required":["title","steps","notes"],"properties":{"title":{"type":"string"},)"
    R"("steps":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["text","cites"],)"
    R"("properties":{"text":{"type":"string"},"cites":{"type":"array","items":{"type":"integer"}}}}},)"
    R"("notes":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["text","cites"],)"
    R"("properties":{"text":{"type":"string"},"cites":{"type":"array","items":{"type":"integer"}}}}}}}},)"
    R"("placements":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["page","area"],)"
    R"("properties":{"page":{"type":"string"},"area":{"type":"string"}}}}}})";

// Repeats the placements list of kExtractSchema item for item, so both answers can be read the
// same way. Keep the two alike.
const std::string_view kPlacementsSchema = R"({"name":"wiki_placements","type":"object","additionalProperties":false,)"
    R"("required":["placements"],"properties":{)"
    R"("placements":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["page","area"],)"
    R"("properties":{"page":{"type":"string"},"area":{"type":"string"}}}}}})";

// The answer is an object with one string, not a bare string, because source_page reads it as the
// member "summary".
const std::string_view kSourceSummarySchema =
    R"({"name":"source_summary","type":"object","additionalProperties":false,"required":["summary"],)"
    R"("properties":{"summary":{"type":"string"}}})";

// A schema can require an id but can't tell which ids were asked about, so summarise checks each
// one against its batch.
const std::string_view kPageSummariesSchema =
    R"({"name":"page_summaries","type":"object","additionalProperties":false,"required":["pages"],"properties":{)"
    R"("pages":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["id","summary"],)"
    R"("properties":{"id":{"type":"string"},"summary":{"type":"string"}}}}}})";

// Splits a schema text into its name and the schema proper. From kSourceSummarySchema it makes the
// name "source_summary" and an object that keeps "type", "additionalProperties", "required" and
// "properties".
sb_llm::Schema schema(std::string_view text) {
  auto parsed = platform::json::parse(text);
  // Text that doesn't parse is turned into a JSON null and no error is returned. The name is
  // "output" wherever no string "name" is found.
  platform::json::Value value = parsed ? std::move(*parsed) : platform::json::Value(nullptr);
  std::string name = "output";
  // The name has to be copied before the removal below, because given points into value.
  if (const auto* given = value.find("name"); given && given->is_string()) name = given->string();
  if (auto* object = value.if_object()) object->swap_remove("name");
  return sb_llm::Schema{std::move(name), std::move(value)};
}

}  // namespace sb_wiki::prompts
