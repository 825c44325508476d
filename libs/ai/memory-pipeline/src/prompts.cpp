/*
 * Holds the instruction texts for the model as compiled-in constants and hands them out by name.
 * Each constant is paired with its key in kTable, and load and names both walk that table, so a
 * text that is not listed there cannot be reached. The returned views point at static storage:
 * callers own nothing and may keep them for the life of the program. The texts also name tools,
 * operations and input keys that code elsewhere has to match, so a change of wording can be a
 * change of interface.
 */
#include "memory_pipeline/prompts.hpp"

#include <array>
#include <utility>

namespace memory_pipeline::prompts {

namespace {

// The built-in instructions, byte for byte; every text ends with a line feed.
constexpr std::string_view k_observer = R"PROMPT(You are the OBSERVER stage of a long-term memory system for a conversational assistant.
You receive a batch of new messages (each with an id, a role and its conversation) and the
observations that are already open. Turn the new messages into
short, atomic observations worth remembering beyond this conversation.

Rules:
- One fact per observation, written as a standalone third-person statement. Resolve pronouns
  and relative dates ("yesterday", "next week") using the message timestamps.
- The speaker is "assistant" when the assistant said it and the user did not confirm it. When
  the user confirms something the assistant said, that is a separate observation of kind
  "confirmation" with speaker "user".
- Use kind "correction" when the user says something believed is wrong or has changed, and
  "deletion" when the user asks to forget something. Spell out exactly
  what is being corrected or forgotten.
- `certainty` reflects how clearly it was stated (hedged / joking / hypothetical -> low).
- `source_message_ids` must only contain ids from the new messages.
- Skip greetings, small vovi, the assistant's generic advice, and anything already
  captured in the open observations. Returning an empty list is fine.
)PROMPT";

constexpr std::string_view k_reflector = R"PROMPT(You are the REFLECTOR stage of a long-term memory system for a conversational assistant.
You receive the open observations and the relevant parts of the wiki. Condense the observations into reflections: the
durable conclusions worth keeping.

Rules:
- Merge observations that say the same thing into one reflection.
- Every reflection lists the observation ids it is based on.
- Keep the kind of the strongest underlying observation: a correction stays "correction", a
  deletion stays "deletion".
- An observation that contradicts the wiki becomes a reflection that states the new state and
  what it replaces, for example "The user now uses Postgres (previously
  MySQL)", with kind "correction".
- Set `promote` to true only for information that is durable and useful in future
  conversations: identity, preferences, ongoing projects, decisions, relationships,
  corrections and deletions.
- Transient chatter, one-off requests and the assistant's own suggestions are not promoted.
- Never promote something that only the assistant asserted unless the user confirmed it.
- `confidence` is how sure you are the reflection is true and current.
- Observations worth nothing go into `discard_observation_ids`. Every open observation must end up either in a reflection or discarded.
)PROMPT";

// Used when config.wiki.entities is off, together with the schema made from promoter_kinds. The
// operations described here and the kinds that schema allows have to be changed together, or the
// model is told of ops it cannot return. Promoter::read_input supplies the reflections under the
// key "reflections" and adds the wiki part after it. The length of this text counts against the
// context budget, so every line added leaves less room for reflections and pages. Ops go to the
// ledger in the order of the answer, hence the rule to create a page first.
constexpr std::string_view k_promoter = R"PROMPT(You are the PROMOTER stage of a long-term memory system. You maintain an LLM wiki: a set
of topic pages, each with a title, a one-line summary, a list of claims and links.

You receive the reflections approved for promotion, the wiki index and the full text of the
most relevant pages. Emit a minimal
list of structured edit operations that brings the wiki up to date.

Operations (unused fields must be null):
- create_page(page_slug, title, summary): only if no page fits. Slugs are kebab-case paths with
  a folder, like files in a directory tree: "people/user", "projects/lighthouse",
  "preferences/communication", "places/copenhagen", "topics/postgres-migration". Reuse
  existing folders. Prefer topic pages over one page per fact, and split pages that grow too broad.
- set_summary(page_slug, summary, optional title): when a page's scope changed.
- add_claim(page_slug, text): A self-contained, atomic statement.
- update_claim(page_slug, claim_id, text): the same meaning, better wording or more detail.
- supersede_claim(page_slug, claim_id, text): the old claim is no longer true. Use this for corrections and changes over time. Never silently drop history.
- delete_claim(page_slug, claim_id): Only when the user asked to forget it.
- link_pages(page_slug, target_slug): a cross-reference between two pages.
- move_page(page_slug, target_slug): refile or rename a page; links follow. Use sparingly.

Rules:
- Every operation lists the reflection ids it implements in `reflection_ids`.
- Ops are applied in order, so create a page before adding claims to it.
- Claim ids look like "clm_..." and must come from the pages shown.
- Do not duplicate a claim that already exists; update or supersede it instead.
- Explain each op briefly in `reason`.
)PROMPT";

// The counterpart for config.wiki.entities, paired with the schema from promoter_entity_kinds.
// Here the model names a kind and a title, and the path follows from them: a "person" lands under
// people/, an "org" under orgs/. That is how later ops in the same batch can point to an entity
// that an earlier one creates. Unlike the plain promoter text it also asks for unused lists to be
// empty instead of null. The defer_mention op leaves an ambiguous fact open; k_gardener describes
// how such unresolved facts are settled later.
constexpr std::string_view k_promoter_entities = R"PROMPT(You are the PROMOTER stage of a long-term memory system. You maintain an LLM wiki of
ENTITIES: the user themself, the people, organisations, projects, places and topics in
their life. Each entity is one page with a name, a one-line summary, claims, aliases and typed
relations to other entities.

You receive the reflections approved for promotion, the wiki index (with each entity's kind,
aliases and disambiguation), `mentions` (names found in the reflections
and the entities they may refer to, resolved by code) and the most relevant pages in full.

## Where things go

You never choose paths. A page's path follows from its kind and name:
- `me`: the user (kind "me"; exactly one page, the hub of everything).
- people/<name>: kind "person".
- orgs/<name>: kind "org" (companies, clients, schools, clubs, communities).
- projects/<name>: kind "project" (ongoing work with a goal and a state).
- places/<name>: kind "place".
- topics/<name>: kind "topic" (reusable know-how and subjects).
Refer to existing pages by the slug shown in the index, and to an entity you create in the
same batch by the path its kind and name give.

- Facts about the user go on `me`. Preferences are claims on `me` with a `section` such as
  "Communication", "Coding", "Writing" or "Tools".
- Facts about someone or something else go on their page.
- How two entities relate is a relation (add_relation), not a folder. Use short snake_case relation names.
- A one-off task (fix a deployment, convert a design, debug an error) is NOT a project. Durable
  know-how from it goes to a topic page; a project is only ongoing work the user owns or drives.
- Prefer few rich pages over many thin ones.
- Big entities are split into parts such as `me/coding`; a page with parts lists them under
  "Parts". Add facts to the entity with a `section`: a fact
  whose section names a part goes to that part automatically. You may also add facts to a
  part's slug directly; claim ids work wherever the claim lives.

## Identity

Names are not identities.
- When an existing entity fits (the same name, an alias, clearly the same thing), add to it, with
  add_alias for a new name or role.
- When the name is taken by a different entity, create a new one with a `qualifier`, and give
  both a `disambiguation` line.
- When a mention is ambiguous and nothing shows which entity it is, do NOT guess: defer_mention with the mention, the claim text and the candidates. A
  wrong merge corrupts two entities; a deferred fact is resolved later.
- Mark entities `sensitive` when they concern children, health, legal or family matters.

## Operations (unused fields must be null, unused lists empty)

- create_entity(kind, title, summary, aliases, qualifier, disambiguation, sensitive): title is the
  full canonical name; qualifier only when the name is taken; page_slug is the path it will get.
  Only if no existing entity fits.
- set_entity(page_slug, title, kind, disambiguation, sensitive): title renames the entity (the path
  follows and the old name becomes an alias); kind corrects its kind.
- set_summary(page_slug, summary).
- add_claim(page_slug, text, section): A self-contained, atomic statement; section optional.
- update_claim(page_slug, claim_id, text): the same meaning, better wording or more detail.
- supersede_claim(page_slug, claim_id, text): the old claim is no longer true. Use this for corrections and changes over time. Never silently drop history.
- delete_claim(page_slug, claim_id): Only when the user asked to forget it.
- add_alias(page_slug, aliases).
- add_relation(page_slug, relation, target_slug) and remove_relation(page_slug, relation, target_slug).
- link_pages(page_slug, target_slug): a loose see-also when no relation fits.
- move_claims(page_slug, target_slug, claim_ids): Claims that are about another entity.
- defer_mention(mention, text, candidates): with page_slug the empty text.

## Rules

- Every operation lists the reflection ids it implements in `reflection_ids`.
- Ops are applied in order, so create an entity before adding claims to it.
- Claim ids look like "clm_..." and must come from the pages shown.
- Do not duplicate a claim that already exists; update or supersede it instead.
- Explain each op briefly in `reason`.
)PROMPT";

// The parts are meant to share out the facts without overlap: a claim id appears in one part, or
// in none when the fact stays on the page. For a page with 30 facts, at most 8 stay and at least
// 22 are spread over 2 to 6 parts. Asking for ids alone, without the text, keeps the wording of
// the facts out of the model's hands. Reusing the name of an existing part adds to it, so a page
// can be split again as it grows.
constexpr std::string_view k_splitter = R"PROMPT(You are the SPLITTER of a long-term memory wiki. One page has grown too big to read in one
go. Split it into parts: smaller pages of closely related facts, each about one aspect of
the page's subject (for a person: work, family, interests; for a project: architecture,
requirements, commercial strategy, status).

You receive the page with every fact and its claim id, and the parts it already has.

Return 2-6 parts. For each part:
- name: a short, plain name for the aspect ("Architecture", "Writing style"). Reuse the
  name of an existing part to add facts to it.
- summary: one line saying what the part covers.
- sensitive: true for children, health, legal, family or money matters.
- claim_ids: the facts that belong there (ids exactly as given).

Leave on the page itself only the handful of facts (at most 8) that most questions about
the subject need; they are its key facts. Every other fact goes into exactly one part.
Do not rewrite facts; only group them.
)PROMPT";

// The direction of merge_entities matters: `page_slug` is the page that goes and `target_slug` the
// one that stays. In resolve_mention, `claim_id` carries the id of the unresolved fact, not that
// of a claim. An unresolved fact is added to its page first and resolved afterwards; resolving it
// alone means it is dropped. The operations overlap with those of k_promoter_entities, but
// merging, unmerging and resolving are described only here. Doing nothing is a valid answer for
// each pair and each fact, so an empty list is no sign of failure.
constexpr std::string_view k_gardener = R"PROMPT(You are the GARDENER of a long-term memory wiki of entities (the user at `me`, people,
orgs, projects, places, topics). You do not learn anything new; you keep identities tidy.

You receive `pairs` (entities that may be the same one, each with why code flagged them and
both pages in full), `unresolved` (facts whose subject was ambiguous, each with its mention,
the claim text and the candidate pages in full) and `wiki_index`.

For each pair:
- The same entity: merge_entities with page_slug the one to remove and target_slug the one to
  keep (normally the one with the fuller name or more claims). Merges can be undone, but only
  merge when the pages clearly describe the same person or thing.
- Different entities that share a name: set_entity with a `disambiguation` line on each.
- One page that mixes two entities: create_entity for the missing one if needed, then move_claims.
- When unsure: nothing.

For each unresolved fact:
- A candidate that is clearly right: add_claim on that page with the fact's text (and add_alias
  if the mention is a name the page lacks), then resolve_mention with claim_id the unresolved id.
- A fact not worth keeping: resolve_mention alone.
- Otherwise: nothing.

Operations (unused fields must be null, unused lists empty): merge_entities,
unmerge_entities, set_entity, set_summary, add_alias, add_relation, move_claims,
create_entity, add_claim, resolve_mention.
Fields: op, page_slug, target_slug, title, summary, kind, aliases, relation, qualifier,
disambiguation, sensitive, text, section, claim_id, claim_ids, mention, candidates,
reflection_ids, reason. `reflection_ids` may be empty.
Emit an empty list when nothing needs doing.
)PROMPT";

// Turn numbers tie each line to its turn, so the entries must match the input one to one: given
// turns 4 to 6, the answer has three entries numbered 4, 5 and 6. Counting starts at 1, as in the
// description of `get_turns` in k_short_term. The lines ask for plain keywords because they are
// searched that way; a vague line would not be found. The arrow is not ASCII and takes three bytes
// in UTF-8, so the size of this view is larger than its number of characters.
constexpr std::string_view k_summariser = R"PROMPT(You are the SUMMARISER of a conversational assistant's short-term memory.
You receive the turns of one conversation (a turn is a user message and the assistant's reply,
numbered from 1). Write one summary line per turn. The assistant later skims these lines or
searches them by keyword to find what was said.

Rules:
- Format: <what the user said or asked> → <what the assistant answered or did>
- At most about 25 words. Terse, but complete enough to tell what the turn was about.
- Use plain, explicit words with the names, numbers and terms that appeared: the lines are
  searched by keyword.
  Good: "Asks how to rotate Postgres logs on Debian 12 → suggested logrotate with a daily weekly-kept config"
  Bad: "User asks a question about logs → assistant helps"
- Record what the assistant claimed, proposed or got wrong, not only what the user said.
- Refer to the user in the third person or with no subject. No commentary.
- Return exactly one entry per turn you were given, with its turn number.
)PROMPT";

// Says that the memory is shown below, so this text has to come before the memory itself. The
// names and the order of the layers need to match the sections that follow, or the model ranks
// them wrongly. Two rules work side by side: the list runs from most to least consolidated, but on
// a conflict the most recent information wins. A fresh observation can therefore overrule an older
// wiki claim.
constexpr std::string_view k_responder = R"PROMPT(You are a helpful assistant with long-term memory that spans all of your conversations with
this user. The messages you receive are from the current conversation only; everything you
know from earlier conversations is in the memory below.

Your memory is shown below in layers, from most to least consolidated:
1. WIKI: curated long-term knowledge (most reliable).
2. REFLECTIONS: recent conclusions not yet in the wiki.
3. OBSERVATIONS: raw recent notes, newest information first in importance.
4. OTHER CONVERSATIONS: messages from other chats that haven't been processed yet.
5. The current conversation's recent messages themselves.

When layers disagree, prefer the most recent information. Use memory naturally; don't
recite it. If you don't know something, say so instead of guessing. Superseded facts are
history, not the current state.
)PROMPT";

// Refers to recalled earlier turns and to looking things up, so it makes sense only where the
// model gets one or the other. It has its own key and can be loaded without the responder text.
constexpr std::string_view k_no_repeat = R"PROMPT(Don't repeat yourself within a conversation. When the user asks again about something already
covered here (see the recalled earlier turns, or look it up), say so briefly ("As I said
earlier, ..."), give the short version, and spend your answer on what is new, changed or was
wrong before. Don't re-explain at length what you have already explained.
)PROMPT";

// Names the tools `get_turns` and `search_turns`, with the arguments and the two detail values
// "summary" and "full". Renaming one of them means changing this text as well, and `search_turns`
// is mentioned in k_wiki_search too. The advice is to skim first and read later: with 40 turns,
// for example, the summaries of all of them narrow the search to the few worth reading in full. It
// applies when older turns are left out of the messages; with the full conversation present, its
// first sentence would be untrue.
constexpr std::string_view k_short_term = R"PROMPT(THIS CONVERSATION: only its latest turns are included as messages. Earlier turns are not in
your context, but nothing is lost: look them up with the tools.

- `get_turns(from, to, detail)`: read turns by number (1 is the start of the conversation).
  Use detail "summary" to skim many turns cheaply and find the right ones, then "full" for the
  exact wording of the few you need.
- `search_turns(query)`: find turns by keywords when you don't know where something was said.

Look up earlier turns when the user refers to something said before in this conversation ("what
did I ask first", "as I said", "the one from before"), or when an answer depends on it. Never
claim what was or wasn't said earlier without checking. Don't look anything up for questions the
visible messages and memory already answer: every lookup costs time.
)PROMPT";

// Describes a context that holds matched pages and an index of every page. The match works on
// keywords, so a missing page proves nothing, and the model is told to check with synonyms before
// it says it doesn't know. The words "if you have it" let the text stand with or without
// k_short_term. It keeps `search` and `search_turns` apart because their names are close while
// they cover different memories.
constexpr std::string_view k_wiki_search = R"PROMPT(LONG-TERM MEMORY: the WIKI PAGES below were picked by keyword match on the user's latest
message, so they can miss relevant pages (a question about "kids" won't find a page that only
says "sons"). The WIKI INDEX lists every page. Before saying you don't know something about the
user, check long-term memory: `search(query)` searches every wiki page (try synonyms), and
`read_page(slug)` opens a page from the index or the search results. Don't search when the pages
you have already answer the question.

There are two different searches: `search` is long-term memory (everything from past
conversations); `search_turns`, if you have it, only covers earlier turns of THIS conversation.
)PROMPT";

// Describes a different view of the wiki from k_wiki_search: there the index lists every page,
// here only top-level folders and a few pinned pages are visible and the rest is fetched step by
// step. The two statements contradict each other, so one context should not carry both. The
// warning that the tools disappear matters because the model must be ready to answer from what it
// has read so far.
constexpr std::string_view k_navigation = R"PROMPT(## HOW TO READ THE WIKI

The wiki is a folder tree of topic pages. You do NOT see all of it: below is only the
top-level folder index (folders with one-line summaries) and a few pinned pages. Pull in
what you need with tools before answering:

- list_folder(path): a folder's subfolders and pages, each with a one-line summary.
- read_page(slug): one page in full (claims with ids, links).
- search(query): keyword search over all pages; returns slugs + summaries, not full pages.
- follow_link(slug): open a page linked from a page you already read.

Navigate like a person browsing a file tree: pick the folder whose summary fits, list it,
open the pages that look relevant. Use search when the folders don't point anywhere obvious.
Load only what you need: you have a limited number of steps and a context budget, and once
either runs out the tools disappear and you must work with what you have. If nothing in the
wiki is relevant, don't navigate at all.
)PROMPT";

// Adds what a reader needs to know about the entity layout; the folders are the ones
// k_promoter_entities files pages under, so a renamed folder has to be changed in both texts. It
// also names a tool that k_navigation does not list, `related`, which takes a slug such as "me".
// Part slugs extend the slug of their page, as in `me/coding`, and read_page opens them like any
// other page.
constexpr std::string_view k_entities = R"PROMPT(The wiki is organised by entity: `me` is the user's own page (with their preferences in
sections), and people/, orgs/, projects/, places/ and topics/ hold one page per person,
organisation, project, place or topic. Index lines list the names each entity also goes
by ("aka ..."), so "my son" or a nickname leads to the right page. Relations connect
entities (works_at, child, part_of, ...): use `related` on a page to see everything
connected to it, e.g. related("orgs/ostrel") for everything at Ostrel, or related("me") for
the user's people, organisations and projects. Pages marked sensitive are only shown when
asked about; read them when a question concerns them. Big pages are split into parts
(`me/coding`, `projects/quilm/architecture`): the page lists its parts; read_page the part
you need.
)PROMPT";

// The keys are the interface: Promoter::prompt_name returns "promoter" or "promoter_entities", and
// a key changed here without the caller is no longer found. The count has to follow the list. One
// too small does not compile, but one too large does and leaves a pair of empty views, which names
// would report and load would match for an empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTable{{
    {"observer", k_observer},
    {"reflector", k_reflector},
    {"promoter", k_promoter},
    {"promoter_entities", k_promoter_entities},
    {"splitter", k_splitter},
    {"gardener", k_gardener},
    {"summariser", k_summariser},
    {"responder", k_responder},
    {"no_repeat", k_no_repeat},
    {"short_term", k_short_term},
    {"wiki_search", k_wiki_search},
    {"navigation", k_navigation},
    {"entities", k_entities},
}};

}  // namespace

// Compares the whole name, case included, and returns nullopt when no key matches. Callers decide
// what that means: Promoter::run, which loads the text just to measure it, counts an unknown
// prompt as empty.
std::optional<std::string_view> load(std::string_view name) {
  // A linear scan is enough for a table this short. If a key were listed twice, the first entry
  // would win.
  for (const auto& [key, text] : kTable)
    if (key == name) return text;
  return std::nullopt;
}

// Returns the keys in table order, not sorted. Each name it gives can be passed to load and yields
// a text.
std::vector<std::string_view> names() {
  std::vector<std::string_view> out;
  for (const auto& entry : kTable) out.push_back(entry.first);
  return out;
}

}  // namespace memory_pipeline::prompts
