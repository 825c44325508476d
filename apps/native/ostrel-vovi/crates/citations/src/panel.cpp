/*
 * Builds the node trees for showing cited sources: a panel of cards, the cards themselves, and a
 * hidden set of buttons for one message. CitationPanel makes one CiteCard per source and turns on
 * the card whose number equals the selected one, while CiteTargets stands apart from both. The
 * components change no state themselves: events go out through callbacks in the props, and the
 * look follows from the props of each render. Each handler tests its callback first, so an unset
 * one makes the event do nothing.
 */
#include "ostrel_vovi_citations/panel.hpp"

#include "ostrel_vovi_citations/citations.hpp"

namespace ostrel_vovi_citations::panel {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::VNode;

VNode close_icon() {
  return el("svg")
      .attr("viewBox", "0 0 24 24")
      .attr("fill", "none")
      .attr("stroke", "currentColor")
      .attr("stroke-width", "1.75")
      .attr("stroke-linecap", "round")
      .attr("aria-hidden", "true")
      .child(el("path").attr("d", "M6 6l12 12M6 18 18 6"));
}

// The prefix test is case-sensitive. CiteCard offers its link button only for addresses that pass
// it.
bool web_address(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

// Goes through kind_class, so an unknown kind reads "Web" just as it gets the web class.
std::string_view kind_label(std::string_view kind) {
  const std::string_view cls = kind_class(kind);
  if (cls == "pdf") return "PDF";
  if (cls == "youtube") return "Video";
  return "Web";
}

std::string link_text(const CitedSource& source) {
  if (source.kind == "youtube") return "Watch from here";
  if (source.kind == "pdf") return "Open at " + source.label;
  return "Open at this passage";
}

VNode CitationPanel::render(const CitationPanelProps& props) {
  auto list = el("ol");
  for (const CitedSource& s : props.sources) {
    // An empty selected equals no number, so in that case every card is off.
    list.child(platform::reactive::component<CiteCard>(
        CiteCardProps{s, props.selected == s.n, props.onselect, props.onlink}, std::to_string(s.n)));
  }
  const auto onclose = props.onclose;
  // One closure serves both the close button and the keydown handler, whose rules name Escape. It
  // holds its own copy of the callback, not a reference to props.
  auto close = [onclose](const Event&) {
    if (onclose) onclose();
  };
  return el("aside")
      .attr("id", "cite-panel")
      .attr("class", props.selected ? "cites" : "cites idle")
      .attr("aria-label", "Cited sources")
      .on("keydown", close, EventRules{.prevent = {}, .stop = {Match().key("Escape")}, .only = {Match().key("Escape")}})
      .child(el("div")
                 .attr("class", "cites-head")
                 .child(el("h2").text("Sources cited"))
                 .child(el("button")
                            .attr("type", "button")
                            .attr("class", "icon-button cites-close")
                            .attr("aria-label", "Close sources")
                            .on("click", close)
                            .child(close_icon())))
      .child(std::move(list));
}

// An off card ends after its heading and location line. An on card adds, in this order, a player
// if video_embed gives one, the excerpt, and a link button.
VNode CiteCard::render(const CiteCardProps& props) {
  const CitedSource& s = props.source;
  const std::string cls(kind_class(s.kind));
  const auto onselect = props.onselect;
  const std::uint32_t n = s.n;
  auto where = el("div");
  where.attr("class", "cite-where")
      .child(el("span").attr("class", "badge " + cls).text(kind_label(s.kind)))
      .child(platform::reactive::text(" " + s.label));
  // Has to run before where is moved into the card.
  if (!s.book.empty()) where.child(el("span").attr("class", "cite-book").text(" \xC2\xB7 in " + s.book));

  auto card = el("li");
  card.attr("id", "cite-card-" + std::to_string(n))
      .attr("class", props.on ? "on" : "")
      .child(el("button")
                 .attr("type", "button")
                 .attr("class", "cite-head")
                 .attr("aria-expanded", props.on ? "true" : "false")
                 .on("click",
                     [onselect, n](const Event&) {
                       if (onselect) onselect(n);
                     })
                 .child(el("span").attr("class", "cite " + cls).text(std::to_string(n)))
                 .child(el("span").attr("class", "cite-title").text(s.title)))
      .child(std::move(where));
  // Stopping here means a player's iframe exists only in a card that is on.
  if (!props.on) return card;

  // A youtube source without a usable identifier gets no player but can still get the link button.
  if (auto player = video_embed(s)) {
    card.child(el("div").attr("class", "video").child(el("iframe")
                                                          .attr("src", *player)
                                                          .attr("title", s.title + " at " + s.label)
                                                          .attr("allow", "encrypted-media; picture-in-picture")
                                                          .attr("referrerpolicy", "strict-origin-when-cross-origin")
                                                          .attr("allowfullscreen", "")));
  }
  card.child(el("blockquote").text(s.excerpt));
  if (web_address(s.url)) {
    const auto onlink = props.onlink;
    // The handler captures its own copy of the address, so it does not depend on props after
    // render returns.
    card.child(el("div").attr("class", "cite-links").child(el("button")
                                                               .attr("type", "button")
                                                               .attr("class", "linklike")
                                                               .on("click",
                                                                   [onlink, url = s.url](const Event&) {
                                                                     if (onlink) onlink(url);
                                                                   })
                                                               .text(link_text(s) + " \xE2\x86\x97")));
  }
  return card;
}

VNode CiteTargets::render(const CiteTargetsProps& props) {
  auto box = el("div");
  box.attr("class", "cite-targets").attr("hidden", "");
  const auto onopen = props.onopen;
  const std::uint64_t message = props.message;
  // Each id ends in the message and source number, as in cite-open-7-2, the same pair that
  // append_button writes to data-cite.
  for (const CitedSource& s : props.sources) {
    const std::uint32_t n = s.n;
    box.child(el("button")
                  .attr("type", "button")
                  .attr("tabindex", "-1")
                  .attr("id", "cite-open-" + std::to_string(message) + "-" + std::to_string(n))
                  .on("click",
                      [onopen, message, n](const Event&) {
                        if (onopen) onopen({message, n});
                      })
                  .text(std::to_string(n)));
  }
  return box;
}

}  // namespace ostrel_vovi_citations::panel
