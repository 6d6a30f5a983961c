// Keyword scoring of the news items: only what matters for the US index futures
// earns enough points to become a marker. Patterns are compiled once (again only
// when the president's surname setting changes); a pattern that hits its limit on
// one odd line counts as no match, so a single line never fails a whole answer.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <mutex>

#include "analytics/news_events.hpp"
#include "analytics/news_events_re.hpp"
#include "platform/log.hpp"

namespace qzv::news_events {

namespace {

using re::Match;
using re::Pattern;

// Added when the section is not in NEWS_SECTIONS. An item whose only hit is the 1-point oil
// context then ends at 1 - 2 = -1.
constexpr int SECTION_DEFAULT = -2;
// Fallback point for a keyword found only in the topics. score_wiki adds it at most once, and only
// when no rule matched the text.
constexpr int WIKI_TOPIC = 1;
// Doubles as the threshold that opens the head-of-state bonus in score_wiki, so raising or
// lowering it also moves that gate.
constexpr int WIKI_CONFLICT = 5;
constexpr int WIKI_CONFLICT_RUSSIA = 2;
// Distance in bytes, not words or characters, allowed on either side of a conflict phrase. The
// actor's name has to lie entirely inside that window.
constexpr int WIKI_NEAR = 60;
constexpr int HEAD_OF_STATE_POINTS = 2;

// The position is the rank, with 0 the strongest. score_wiki also walks this list to emit its
// hits, so a rule group whose name is not listed here would be recorded but add neither a hit nor
// points.
const std::vector<std::string> WIKI_PRIORITY{"fed",      "tariffs", "oil",      "sanctions", "shutdown",
                                             "markets",  "banks",   "conflict", "macro"};
// Groups that open the head-of-state bonus once they score more than 1 point. All group names used
// by the rules in score_wiki are listed, so at present the points alone decide.
const std::vector<std::string> WIKI_MARKET{"tariffs", "fed", "sanctions", "oil", "markets", "macro", "shutdown", "banks"};
// Compared with the trimmed, lower-cased section, so entries must be written in lower case without
// outer blanks.
const std::vector<std::string> NEWS_SECTIONS{"business and economy", "international relations",
                                             "politics and elections", "armed conflicts and attacks"};
const std::vector<std::string> WH_PRIORITY{"fed", "trade", "sanctions", "energy", "partners"};

// Makes a configured name match literally inside a regex: "A.B" becomes "A\.B", so the dot no
// longer stands for any character. A hyphen needs no escape because names are never placed inside
// a character class.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

const std::string MOVE =
    "(?:reach(?:es|ed)?|hits?|rise[sn]?|rose|surge[sd]?|jump(?:s|ed)?|soar(?:s|ed)?|spike[sd]?|fall(?:s|en)?|fell|"
    "drop(?:s|ped)?|plunge[sd]?|tumble[sd]?|slump(?:s|ed)?|collapse[sd]?|record|highest|lowest)";
// The lookahead keeps the newspaper from counting as the stock market. SUBJECT and the
// "Washington" alternative of the US pattern use the same trick.
const std::string MARKET_WORD =
    "(?:stocks?|stock markets?|shares|equities|S&P 500|Dow Jones|Nasdaq(?: Composite)?|Nikkei(?: 225)?|"
    "Wall Street(?! Journal)|global markets?)";
const std::string CRASH_WORD =
    "(?:plunge[sd]?|plummet(?:s|ed)?|crash(?:es|ed)?|tumble[sd]?|collapse[sd]?|sinks?|sank|"
    "biggest (?:(?:one-day|daily) )?(?:drop|fall|loss|decline)|worst (?:day|week|month)|record (?:high|low|drop|fall|loss))";
// What may be said to fall in the stricter market test. The closing lookahead rejects uses as an
// adjective: "S&P 500 companies" or "Nasdaq-listed" speaks of firms, not of the index. "stocks of"
// is skipped because it means supplies.
const std::string SUBJECT =
    "(?:stock markets?|global markets?|equities|stocks(?! of)|(?:stock|index|equity) futures|"
    "(?:Asian|European|global|world|U\\.S\\.|American|Japanese|Chinese) shares|S&P 500|"
    "Dow Jones(?: Industrial Average)?|Nasdaq(?: Composite)?|Nikkei(?: 225)?|Wall Street(?! Journal))"
    "(?![-\\x{2010}\\x{2011}]| (?:listed|-listed|company|companies|firms?|members?|constituents?)\\b)";
// These verbs are too common to count alone; the markets pattern accepts them only after a SUBJECT
// and with a SIZE behind them.
const std::string FALLING =
    "(?:fall(?:s|ing|en)?|fell|drop(?:s|ped|ping)?|declin(?:e|es|ed|ing)|slid(?:e|es|ing)?|slump(?:s|ed|ing)?|"
    "los(?:e|es|t|ing)|shed(?:s|ding)?)";
// Proof that a fall is large: 2 to 99 percent, points written with a thousands comma, trillions of
// dollars, "sharply", or a superlative tied to a drop or a period. "fell 2.5%" passes through "2",
// ".5", "%". "fell 1.5%" fails: a lone 1 is not accepted, and the gap before the number may not
// cross a period, so the search cannot restart at the 5.
const std::string SIZE =
    "(?:[^.;]{0,40}?(?:\\b(?:[2-9]|[1-9][0-9])(?:\\.[0-9]+)? ?(?:%|percent\\b)|\\b[0-9]{1,2},[0-9]{3} points\\b|"
    "(?:\\bUS)?\\$ ?[0-9]+(?:\\.[0-9]+)? trillion\\b|\\bsharply\\b)|"
    "[^.;]{0,80}?\\b(?:largest|biggest|steepest|sharpest|worst)\\b[^.;]{0,40}?\\b"
    "(?:drops?|falls?|declines?|loss|losses|day|week|month|session|since|history|record)\\b)";

// Words that introduce background instead of news. The lookbehind spares "the following", which
// announces a list and not a cause.
const std::string BG = "(?:amid|amidst|ahead of|in the wake of|(?<!the )following)";
// One time or degree word in front of a background word, with its trailing whitespace included so
// that several can be chained: "just hours ahead of" is two of them followed by BG.
const std::string QUAL =
    "(?:(?:just|only|shortly|immediately|directly|soon)|(?:in the |a few |several |a |one |two |three |[0-9]+ )?"
    "(?:minutes?|hours?|days?|weeks?|months?|moments?))\\s+";
// Dotted abbreviations such as "U.S.". Clause patterns try this before their single-character
// class, which excludes the period and would otherwise end the clause in the middle of the
// abbreviation.
const std::string ABBR = "(?:[A-Za-z]\\.){2,}";

// Every pattern of the scoring; rebuilt only when the surname setting changes.
struct Patterns {
  // Wikipedia keyword groups.
  Pattern us, global, energy, fed, central_banks, policy, tariff, sanction, oil_shock, hormuz, oil_context, markets,
      shutdown, banks, macro;
  // Conflict groups.
  Pattern conflict, new_war, us_target, power, russia, calm, not_state_act;
  // Built only when at least one usable name is configured, so every use has to test the pointer
  // first.
  std::unique_ptr<Pattern> head_of_state;  // null without a surname
  // Background removal.
  Pattern leading_clause, tail, qualifier_start;
  // White House.
  Pattern wh_trade, wh_sanctions, wh_fed, wh_energy, wh_partners;
  // These decide exclusion only and never add points; wh_excluded reads them.
  Pattern nominations_title, year_end, memorial, observance, year;

  // Case matters in several patterns: us, us_target, power, russia and wh_partners have no (?i),
  // so the pronoun "us" is not the country, and "Fed" switches case sensitivity back on inside its
  // group. Gaps such as [^.;]{0,40}? are bounded and stop at a period or semicolon, which keeps
  // both halves of a phrase in one sentence. A surname alone counts as a US mention, but as a
  // power only when a verb like "orders" follows it.
  explicit Patterns(const std::vector<std::string>& names)
      : us("\\bUnited States\\b|\\bU\\.S\\.|\\bUS\\b(?!\\$)|\\bAmericans?\\b|\\bWashington\\b(?! Post)|"
           "\\bWhite House\\b|\\bPentagon\\b|\\bHouse of Representatives\\b|\\bFederal Reserve\\b" +
           name_alt(names, "")),
        global("(?i)\\b(?:global economy|global recession|world economy)\\b"),
        energy("(?i)\\b(?:oil|crude|petroleum|energy|natural gas|LNG|shadow fleet|tankers?|refinery|refineries|"
               "Hormuz|OPEC)\\b"),
        fed("(?i)\\b(?:Federal Reserve|FOMC|federal funds rate)\\b|(?-i:\\bFed\\b(?! Cup))"),
        central_banks("(?i)\\b(?:European Central Bank|Bank of Japan|Bank of England|People.s Bank of China|"
                      "Swiss National Bank)\\b|(?-i:\\b(?:ECB|BoJ|BOJ|BoE|BOE|PBoC|PBOC|SNB)\\b)"),
        policy("(?i)\\b(?:interest rates?|(?:deposit|policy|benchmark|key|repo|lending|refinancing) rates?|"
               "rate (?:cut|hike|increase|decrease|decision|rise)s?|"
               "(?:rais|cut|lower|hold|held|keep|kept|hik|increas|reduc)\\w*[^.;]{0,30}?\\brates?|"
               "monetary policy|quantitative (?:easing|tightening)|bond (?:purchases|buying)|yield curve control|"
               "basis points?|interven(?:e|es|ed)|interventions?)\\b"),
        tariff("(?i)\\b(?:tariffs?|trade wars?|(?:import|customs|retaliatory|countervailing|antidumping|anti-dumping) "
               "(?:duty|duties)|import bans?|bans?(?: on)?(?: the)? imports?|"
               "(?:levy|levies)\\b[^.;]{0,30}?\\b(?:goods|imports|products|exports))\\b"),
        sanction("(?i)\\b(?:sanction(?:s|ed|ing)?|export controls?|embargo(?:es)?|asset freezes?)\\b"),
        oil_shock("(?i)\\b(?:(?:oil|crude)(?: oil)? (?:prices?|futures)\\b[^.;]{0,100}?\\b" + MOVE +
                  "|(?:Brent|WTI|West Texas Intermediate)\\b[^.;]{0,40}?\\b" + MOVE +
                  "|OPEC\\+?[^.;]{0,80}?\\b(?:cuts?|raises?|increases?|boosts?|hikes?|output|production|quotas?))\\b"),
        hormuz("(?i)\\bHormuz\\b"),
        oil_context("(?i)\\b(?:OPEC|crude|Brent|oil (?:supply|supplies|output|production|exports?|shipments?|"
                    "pipelines?|refinery|refineries|terminals?|tankers?|facility|facilities|infrastructure))\\b"),
        markets("(?i)\\b(?:market crash|flash crash|circuit breakers?|bear market)\\b|\\b" + MARKET_WORD +
                "[^.;]{0,60}?\\b" + CRASH_WORD + "\\b|\\bsell-?offs?\\b[^.;]{0,40}?\\b(?:stocks?|markets?|equities|shares)\\b|"
                "\\b(?:stocks?|markets?|equities|shares)\\b[^.;]{0,40}?\\bsell-?offs?\\b|(?<![\\w.])" + SUBJECT +
                "[^.;,]{0,60}?\\b" + FALLING + "\\b" + SIZE),
        shutdown("(?i)\\b(?:government shutdown|federal shutdown|debt ceiling|debt limit)\\b|"
                 "\\bgovernment(?: of the United States| of the U\\.S\\.)? shuts? down(?=\\s*(?:[.,;:]|$|"
                 "(?:after|as|for|amid|amidst|when|because|following|due|at|on|until|over|in|from)\\b))|"
                 "\\b(?:enters?|entered|begins?|began|starts?|started)(?: (?:a|an|its))?"
                 "(?: (?:partial|full|first|second|new))? shutdown\\b|\\bshutdown (?:begins|began|starts|started)\\b|"
                 "\\bshutdown of the(?: (?:United States|U\\.S\\.|US))?(?: federal)? government\\b|"
                 "\\b(?:funding lapse|sovereign default|debt default)\\b|"
                 "\\bdefaults? on(?: (?:its|their))?(?: (?:sovereign|foreign|external))? (?:debt|bonds?)\\b|"
                 "\\bcredit rating\\b[^.;]{0,40}?\\b(?:downgrade[sd]?|cut|lowers?|lowered)\\b|"
                 "\\bdowngrade[sd]?\\b[^.;]{0,60}?\\bcredit rating\\b"),
        banks("(?i)\\b(?:bank (?:failures?|collapses?|runs?|bailouts?)|banks? (?:fails?|failed|collapses?|collapsed)|"
              "banking (?:crisis|collapse|panic)|(?:bails?|bailed) out\\b[^.;]{0,40}?\\bbanks?|"
              "bailouts?\\b[^.;]{0,40}?\\bbanks?|banks?\\b[^.;]{0,40}?\\b(?:bankrupt|bankruptcy|insolvent|insolvency|"
              "Chapter 11|bailouts?))\\b"),
        macro("(?i)\\b(?:recession|inflation|stagflation|deflation|gross domestic product|GDP|unemployment rate|"
              "consumer prices?|jobs report)\\b"),
        conflict("(?i)\\b(?:attack(?:s|ed|ing)?|air ?strikes?|strikes?|struck|bomb(?:s|ing|ings|ed)?|"
                 "bombard(?:s|ed|ment)?|(?:shot|shoot|shoots) down|"
                 "(?:launch(?:es|ed|ing)?|fires|fired|firing)\\b[^.;]{0,40}?\\b(?:missiles?|rockets?|drones?)|"
                 "(?:begins?|imposes?|announces?|declares?|launch|launches|starts?|reinstates?|establish|establishes)"
                 "\\b[^.;]{0,20}?\\bblockade|invades?|invaded|"
                 "launch(?:es|ed)?(?: (?:a|an))?(?: (?:full-scale|ground|military))? invasion|declares? war|"
                 "military (?:action|operation|strike|interventions?)|nuclear (?:strike|attacks?)|"
                 "troops (?:cross|enter|invade|land)\\w*)\\b"),
        new_war("(?i)\\b(?:invades?|invaded|launch(?:es|ed)?(?: (?:a|an))?(?: (?:full-scale|ground|military))? "
                "invasion|declares? war)\\b"),
        us_target("\\b(?:at|on|against|targeting|toward)(?: the)? (?:United States|U\\.S\\.|US(?!\\$)|American)"
                  "[^.;]{0,20}?\\b(?:military|forces|troops|bases?|naval|navy|warships?|vessels?|embassy|personnel|"
                  "facilities|soldiers)\\b"),
        power("\\bUnited States\\b|\\bU\\.S\\.|\\bUS\\b(?!\\$)|\\bAmerican\\b|\\bPentagon\\b|\\bCentral Command\\b|"
              "\\bCENTCOM\\b|\\bNATO\\b|\\bChina\\b|\\bChinese\\b|\\bTaiwan\\b" +
              name_alt(names, " (?:orders|authorises|authorizes|launches|directs)\\b")),
        russia("\\b(?:Russia|Russian|Kremlin)\\b"),
        calm("(?i)\\b(?:(?:trade|price|tariff|currency|culture|chip) wars?|strikes? down|struck down|"
             "strikes?(?: (?:a|an))? (?:deal|agreement|balance|tone|chord)|"
             "(?:general|labour|labor|workers'|workers|hunger|rail|port|dock|teachers'|teachers|nurses'|nurses) strikes?|"
             "on strike|strike action|(?:cyber|disinformation|information|hybrid|ransomware|heart|panic|verbal|personal) "
             "?attacks?|missile (?:defence|defense)|drones?\\b[^.;]{0,80}?\\bshot down|"
             "(?:shot|shoot|shoots) down(?: (?:a|an|the|two|three|several))?(?: \\w+)? drones?|"
             "(?:United States|U\\.S\\.) Geological Survey)\\b"),
        not_state_act("(?i)\\b(?:drugs?|narco\\w*|cartels?|traffick\\w*|pirates?|piracy|smuggl\\w*|gangs?|"
                      "(?:missile|weapon|weapons|nuclear) tests?|exercises?|drills?|investigat\\w*|war crimes?|"
                      "fact-finding|documents?|anniversary|memorial|peace (?:talks|negotiations|deal|plan|agreement)|"
                      "mediat(?:ed|ion|or|ors)|agree(?:s|d)? to (?:halt|end|stop|pause)|"
                      "(?:January|February|March|April|May|June|July|August|September|October|November|December) "
                      "[0-9]{1,2}(?:st|nd|rd|th)? (?:strike|attack|bombing|raid)s?)\\b"),
        leading_clause("(?i)(?:^|(?<=[.;!?]\\s)|(?<=,\\s))(?:" + QUAL + "){0,3}" + BG + "\\b(?:" + ABBR +
                       "|[^,.;]){0,200}+,\\s*"),
        tail("(?i)(?:(?<=[^\\s.;!?]\\s)|(?<=[A-Za-z]\\.[A-Za-z]\\.\\s))" + BG + "\\b(?:" + ABBR + "|[^.;])*+"),
        qualifier_start("(?i)(?:^|[.;!?]\\s)(?:" + QUAL + "){1,3}$"),
        wh_trade("(?i)\\b(?:tariffs?|duties|(?:customs|import|export|antidumping|anti-dumping|countervailing) duty|"
                 "duty-free|de minimis|import(?:s|ed|ing|ation)?|trade|countervailing|antidumping|section 232|"
                 "section 301)\\b|^\\s*addressing threats to the united states by the government of\\b|"
                 "^\\s*implementing the (?:general terms of the )?united states(?: of america)?\\s*"
                 "[-\\x{2013}\\x{2014}]\\s*.*?\\b(?:agreement|framework|deal)\\b"),
        wh_sanctions("(?i)\\b(?:sanction(?:s|ed|ing)?|export controls?|blocking property|embargo)\\b"),
        wh_fed("(?i)\\b(?:federal reserve|interest rates?|monetary)\\b"),
        wh_energy("(?i)\\b(?:oil|petroleum|crude|energy|electric|electricity|power system|bulk-power|power grid|"
                  "natural gas|LNG)\\b"),
        wh_partners("\\b(?:China|Chinese|Canada|Canadian|Mexico|Mexican|European Union|EU|Japan|Japanese)\\b"),
        nominations_title("(?i)^\\s*(?:nominations?|withdrawals?)\\b.*\\bsent to the senate\\b"),
        year_end("(?i),\\s*(?:19|20)[0-9]{2}\\s*$"),
        memorial("(?i)\\banniversary\\b|^\\s*honoring the memory\\b|\\bin memory of\\b"),
        observance("(?i)\\b(?:day|week|month)\\b"),
        year("\\b(?:19|20)[0-9]{2}\\b") {
    const std::string alt = name_alt(names, "");
    // name_alt returns text starting with "|" so it can be appended to other alternatives.
    // Standing alone, that bar would leave an empty first alternative that matches any text, hence
    // the substr(1).
    if (!alt.empty()) head_of_state = std::make_unique<Pattern>(alt.substr(1));
  }

  // "|\b(?:A|B)\b<suffix>" for the non-empty names, "" without any (never an
  // empty alternative, which would match everywhere).
  static std::string name_alt(const std::vector<std::string>& names, const std::string& suffix) {
    std::string alts;
    for (const auto& n : names) {
      // A blank entry would add an empty alternative to the group, so it is dropped before the bar
      // is written.
      if (n.find_first_not_of(" \t") == std::string::npos) continue;
      if (!alts.empty()) alts += '|';
      alts += escape(n);
    }
    if (alts.empty()) return "";
    return "|\\b(?:" + alts + ")\\b" + suffix;
  }
};

// Guards both g_names and g_patterns, so names and compiled patterns change together. It is not
// recursive: patterns() must not be called while holding it.
std::mutex g_mu;
std::vector<std::string> g_names;
std::shared_ptr<const Patterns> g_patterns;

// Builds the set on first use and again after a reset, under the lock, so concurrent first callers
// wait instead of compiling twice. The returned shared_ptr keeps a set alive for a running scoring
// call even if the names change meanwhile. If the constructor throws, g_patterns stays null and
// the next call tries again.
std::shared_ptr<const Patterns> patterns() {
  std::lock_guard lock{g_mu};
  if (!g_patterns) g_patterns = std::make_shared<const Patterns>(g_names);
  return g_patterns;
}

// Limit hits of one scoring call: logged once per call, counted as no match.
struct Guard {
  bool warned = false;
  // False can mean "not found" or "limit reached". For a veto such as not_state_act, a limit hit
  // therefore leaves the text eligible for points.
  bool has(const Pattern& p, std::string_view text) {
    try {
      return p.contains(text);
    } catch (const re::PatternLimit&) {
      warn(p);
      return false;
    }
  }
  void warn(const Pattern& p) {
    if (warned) return;
    warned = true;
    log::get("qzv.news")->warn("news scoring: pattern limit reached, counted as no match ({}...)",
                               p.source().substr(0, 40));
  }
  // Every match of p in text (stops at a limit).
  std::vector<std::pair<size_t, size_t>> all(const Pattern& p, std::string_view text) {
    std::vector<std::pair<size_t, size_t>> out;
    try {
      size_t pos = 0;
      Match m;
      while (pos <= text.size() && p.search(text, pos, m)) {
        out.emplace_back(m.begin(), m.end());
        // An empty match must move on by one, or the same position would be found forever. That
        // can put pos one past the size, which the loop condition catches.
        pos = m.end() > m.begin() ? m.end() : m.end() + 1;
      }
    } catch (const re::PatternLimit&) {
      warn(p);
    }
    return out;
  }
};

// Plain comparisons accept any char value, whereas std::isspace is undefined for the negative
// values that UTF-8 bytes can have.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns views into the text, so the caller's string must outlive them. The separator itself is
// dropped, and the result has at least one element, even for empty input.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  auto ends_with = [&](size_t end, std::string_view s) {
    return end >= s.size() && text.substr(end - s.size(), s.size()) == s;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    bool split = text[i] == '\n';
    // Without a newline, a split needs end punctuation, exactly one whitespace character and then
    // an ASCII capital. A lower-case word or a digit after the space keeps the sentence going.
    if (!split && is_ws(text[i]) && i > 0 && std::strchr(".!?", text[i - 1]) != nullptr && i + 1 < text.size() &&
        std::isupper(static_cast<unsigned char>(text[i + 1])) != 0) {
      // A period after a single capital is an initial or abbreviation and does not end a sentence:
      // in "J. Smith" nothing alphabetic precedes the J. "NATO. The" still splits, because the
      // letter before the O is a T.
      const bool abbr = ends_with(i, "U.S.") || ends_with(i, "U.K.") ||
                        (i >= 2 && text[i - 1] == '.' && std::isupper(static_cast<unsigned char>(text[i - 2])) != 0 &&
                         (i < 3 || std::isalpha(static_cast<unsigned char>(text[i - 3])) == 0));
      split = !abbr;
    }
    if (split) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// Returns 0, WIKI_CONFLICT_RUSSIA or WIKI_CONFLICT. Each sentence is judged separately, so an
// attack in one and a country in the next do not combine.
int conflict_points_with(const Patterns& p, std::string_view text, Guard& g) {
  std::string calmed;
  try {
    // Harmless phrases go first, so "strikes down" in a court ruling or "trade war" cannot supply
    // a conflict word. The replacement is a space, which keeps the neighbouring words apart.
    calmed = p.calm.replace(text, " ");
  } catch (const re::PatternLimit&) {
    g.warn(p.calm);
    calmed = std::string{text};
  }
  // One such phrase anywhere vetoes the whole text, not just its own sentence. It is tested after
  // the calm phrases are gone, so only what is left can veto.
  if (g.has(p.not_state_act, calmed)) return 0;
  int points = 0;
  for (std::string_view s : sentences(calmed)) {
    const auto phrases = g.all(p.conflict, s);
    if (phrases.empty()) continue;
    auto near = [&](const Pattern& words) {
      for (const auto& [wb, we] : g.all(words, s)) {
        for (const auto& [cb, ce] : phrases) {
          // Signed arithmetic is needed: a phrase at offset 10 gives lo = -50, where size_t would
          // wrap to a huge number. For a phrase at 100 to 106 the window is 40 to 166, so a name
          // at 160 to 167 is just outside.
          const long lo = static_cast<long>(cb) - WIKI_NEAR, hi = static_cast<long>(ce) + WIKI_NEAR;
          if (static_cast<long>(wb) >= lo && static_cast<long>(we) <= hi) return true;
        }
      }
      return false;
    };
    // This is the highest possible result, so later sentences need not be read.
    if (near(p.power) || g.has(p.us_target, s)) return WIKI_CONFLICT;
    if (near(p.russia)) {
      // Ongoing fighting gets the low value and a new invasion or declaration of war the full one.
      // The loop continues because a later sentence may still score higher.
      points = std::max(points, g.has(p.new_war, s) ? WIKI_CONFLICT : WIKI_CONFLICT_RUSSIA);
    }
  }
  return points;
}

// Works in two passes: first clauses that end in a comma, then tails that run to the end of the
// sentence. "Amid the trade war, the Fed holds rates" becomes "the Fed holds rates", so the cause
// earns no points as if it were the news.
std::string remove_background_with(const Patterns& p, std::string_view text, Guard& g) {
  std::string joined;
  try {
    // Leading clauses, each removed; a clause after a sentence end leaves a line
    // break so the sentence split still sees the boundary.
    size_t pos = 0, kept_from = 0;
    // Carries a sentence boundary over to the next kept piece, since the clause that stood there
    // is being cut out.
    bool break_next = false;
    Match m;
    while (pos <= text.size() && p.leading_clause.search(text, pos, m)) {
      const size_t b = m.begin(), e = m.end();
      std::string piece{text.substr(kept_from, b - kept_from)};
      if (break_next) {
        piece.insert(0, "\n");
        break_next = false;
      }
      // b - 1 is the space and b - 2 the punctuation before the clause. "Stocks rose. Amid talks,
      // oil fell." becomes "Stocks rose.", a newline and "oil fell."; without the newline,
      // sentences() would not split before the lower-case "oil".
      if (b >= 2 && std::strchr(".!?", text[b - 2]) != nullptr && !piece.empty() && is_ws(piece.back())) {
        while (!piece.empty() && is_ws(piece.back())) piece.pop_back();
        break_next = true;
      }
      joined += piece;
      kept_from = e;
      pos = e > b ? e : e + 1;
    }
    std::string rest{text.substr(std::min(kept_from, text.size()))};
    if (break_next) rest.insert(0, "\n");
    joined += rest;
  } catch (const re::PatternLimit&) {
    g.warn(p.leading_clause);
    // Starts over from the full text, dropping the partly built result, which would lack
    // everything after the last cut.
    joined = std::string{text};
  }
  try {
    // Cuts from the background word up to the next period or semicolon, or to the end of the text,
    // and leaves one space. Running on the joined text means clauses removed in the first pass are
    // no longer seen.
    return p.tail.replace(joined, [&](std::string_view s, const Match& m) {
      // Qualifiers and a background word opening a sentence stay as they are.
      const size_t from = m.begin() > 120 ? m.begin() - 120 : 0;
      // If only qualifiers stand between the sentence start and the match, the tail would swallow
      // the whole statement: in "Hours ahead of the vote stocks fell" the text before the match is
      // just "Hours ". Returning the matched text unchanged keeps it. The look back is limited to
      // 120 bytes.
      if (p.qualifier_start.contains(s.substr(from, m.begin() - from))) return std::string{s.substr(m.begin(), m.end() - m.begin())};
      return std::string{" "};
    });
  } catch (const re::PatternLimit&) {
    g.warn(p.tail);
    // The leading clauses are already cut cleanly at this point, so that result is kept.
    return joined;
  }
}

// Smaller is better. Hits that are not in the order are ignored, and no listed hit gives
// order.size(): with WIKI_PRIORITY, "oil" plus "fed" gives 0 and an empty list gives 9.
int rank_of(const std::vector<std::string>& hits, const std::vector<std::string>& order) {
  int best = static_cast<int>(order.size());
  for (const auto& h : hits) {
    const auto it = std::find(order.begin(), order.end(), h);
    if (it != order.end()) best = std::min(best, static_cast<int>(it - order.begin()));
  }
  return best;
}

std::string lower(std::string_view s) {
  std::string out{s};
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return std::string{s};
}

}  // namespace

void set_president_names(std::vector<std::string> names) {
  std::lock_guard lock{g_mu};
  g_names = std::move(names);
  // Only drops the shared set; the next patterns() call compiles the new one. Scoring calls
  // already running finish with the set they hold.
  g_patterns.reset();
}

std::vector<std::string> president_names() {
  std::lock_guard lock{g_mu};
  return g_names;
}

// Tolerant of bad settings: anything but an array gives an empty list, while entries that are not
// strings or are blank are skipped without an error.
std::vector<std::string> president_names_from_setting(const nlohmann::ordered_json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_string()) continue;
    const std::string name = trim(v.get<std::string>());
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

std::string remove_background(std::string_view text) {
  Guard g;
  // The temporary shared_ptr lives until the end of this full expression, so the reference stays
  // valid for the whole call. conflict_points relies on the same rule.
  return remove_background_with(*patterns(), text, g);
}

int conflict_points(std::string_view text) {
  Guard g;
  return conflict_points_with(*patterns(), text, g);
}

// Sums the best rule of each keyword group, the conflict points, a head-of-state bonus, a topic
// fallback and the section penalty. Everything but the US check and the fallback reads only the
// text left after background removal. The total can be negative.
WikiScore score_wiki(const WikiItem& item) {
  const auto pp = patterns();
  const Patterns& p = *pp;
  Guard g;
  const std::string text = remove_background_with(p, item.text, g);
  std::string topics;
  for (const auto& t : item.topics) {
    if (!topics.empty()) topics += ' ';
    topics += t;
  }
  // Computed up front because several conditions share it. A US mention in the topics is enough,
  // even if the text names no country.
  const bool us = g.has(p.us, text) || (!topics.empty() && g.has(p.us, topics));
  // Conditions are asked lazily and remembered.
  std::optional<bool> energy, policy, global;
  auto cond = [&](std::string_view c) {
    if (c == "none") return true;
    if (c == "us") return us;
    if (c == "energy" || c == "us+energy") {
      if (!energy) energy = g.has(p.energy, text);
      return c == "energy" ? *energy : (us && *energy);
    }
    if (c == "policy") {
      if (!policy) policy = g.has(p.policy, text);
      return *policy;
    }
    if (c == "world") {
      if (us) return true;
      if (!global) global = g.has(p.global, text);
      return *global;
    }
    // An unknown condition name counts as false, so a typo in the table below silently disables
    // its rule.
    return false;
  };
  struct Rule {
    const char* name;
    int points;
    const Pattern* keywords;
    const char* condition;
  };
  // Rules with the same name compete, and the group keeps its highest points instead of a sum. A
  // tariff text scores 7 with a US mention and 3 without. Listing the higher rule first saves a
  // search, because the loop skips rules that cannot improve the record.
  const Rule rules[] = {
      {"fed", 9, &p.fed, "none"},          {"fed", 9, &p.central_banks, "policy"},
      {"tariffs", 7, &p.tariff, "us"},     {"tariffs", 3, &p.tariff, "none"},
      {"oil", 7, &p.oil_shock, "none"},    {"oil", 2, &p.hormuz, "none"},
      {"oil", 1, &p.oil_context, "none"},  {"sanctions", 5, &p.sanction, "us+energy"},
      {"sanctions", 2, &p.sanction, "us"}, {"sanctions", 2, &p.sanction, "energy"},
      {"markets", 7, &p.markets, "none"},  {"shutdown", 7, &p.shutdown, "us"},
      {"shutdown", 3, &p.shutdown, "none"}, {"banks", 7, &p.banks, "none"},
      {"macro", 5, &p.macro, "world"},
  };
  std::map<std::string, int> recorded;
  for (const Rule& r : rules) {
    const auto it = recorded.find(r.name);
    if (it != recorded.end() && it->second >= r.points) continue;
    // Keywords are tested first, so a condition's own pattern runs only when it can matter.
    if (!g.has(*r.keywords, text) || !cond(r.condition)) continue;
    recorded[r.name] = r.points;
  }
  WikiScore out;
  for (const auto& name : WIKI_PRIORITY) {
    const auto it = recorded.find(name);
    if (it == recorded.end()) continue;
    out.hits.push_back(name);
    out.points += it->second;
  }
  const int conflict = conflict_points_with(p, text, g);
  if (conflict > 0) {
    // Appended after the other groups, so hits are not strictly in priority order. rank_of takes
    // the minimum and does not depend on the order.
    out.hits.emplace_back("conflict");
    out.points += conflict;
  }
  // A full-value conflict opens the bonus, while the lower Russia value does not. Neither does the
  // 1-point oil context, because a group needs more than 1 point.
  bool market = conflict >= WIKI_CONFLICT;
  for (const auto& [name, pts] : recorded) {
    if (pts > 1 && std::find(WIKI_MARKET.begin(), WIKI_MARKET.end(), name) != WIKI_MARKET.end()) market = true;
  }
  if (market && p.head_of_state && g.has(*p.head_of_state, text)) {
    out.points += HEAD_OF_STATE_POINTS;
    out.hits.emplace_back(HEAD_OF_STATE_HIT);
  }
  // Conflict points are not in recorded, so an item with only a conflict hit can still get the
  // topic point. A macro word in the topics earns nothing, as that group is left out below.
  if (recorded.empty() && !topics.empty()) {
    const Pattern* topic_groups[] = {&p.fed,     &p.central_banks, &p.tariff,  &p.sanction, &p.oil_shock,
                                     &p.hormuz,  &p.oil_context,   &p.markets, &p.shutdown, &p.banks};
    for (const Pattern* tg : topic_groups) {
      if (g.has(*tg, topics)) {
        out.points += WIKI_TOPIC;
        break;
      }
    }
  }
  const std::string section = lower(trim(item.section));
  // An empty or unknown section takes the penalty too. A text with only the 2-point Hormuz hit
  // ends at 0 there.
  if (std::find(NEWS_SECTIONS.begin(), NEWS_SECTIONS.end(), section) == NEWS_SECTIONS.end()) {
    out.points += SECTION_DEFAULT;
  }
  return out;
}

// The two numbers run in opposite directions: more points are better, but a lower rank is better.
// The pair's built-in comparison does not express that.
std::pair<int, int> wiki_rank(const WikiItem& item) {
  const WikiScore s = score_wiki(item);
  return {s.points, rank_of(s.hits, WIKI_PRIORITY)};
}

// Returns the reason for leaving an item out, or "" to keep it. Nominations are checked before
// commemorations, so that reason wins when both apply.
std::string wh_excluded(const WhiteHouseItem& item) {
  const auto pp = patterns();
  const Patterns& p = *pp;
  Guard g;
  bool proclamation = false;
  for (const auto& c : item.categories) {
    const std::string lc = lower(c);
    if (lc.find("nomination") != std::string::npos) return "nominations";
    if (lc.find("proclamation") != std::string::npos) proclamation = true;
  }
  if (g.has(p.nominations_title, item.title)) return "nominations";
  // Applies to every category: a title ending in a comma and a year, such as "Flag Day, 2025", is
  // enough.
  if (g.has(p.year_end, item.title)) return "commemoration";
  // Day, week or month words are too common to exclude by themselves, so they count only for a
  // proclamation whose title also holds a year. Memorial wording needs no year.
  if (proclamation &&
      (g.has(p.memorial, item.title) || (g.has(p.observance, item.title) && g.has(p.year, item.title)))) {
    return "commemoration";
  }
  return "";
}

// Only the title is scored, and each group adds its points once: "Adjusting Imports of Steel from
// Canada" gets trade 4 plus partners 1, so 5.
WhScore score_wh(const WhiteHouseItem& item) {
  const auto pp = patterns();
  const Patterns& p = *pp;
  Guard g;
  WhScore out;
  const std::pair<const char*, std::pair<int, const Pattern*>> groups[] = {
      {"trade", {4, &p.wh_trade}},   {"sanctions", {3, &p.wh_sanctions}}, {"fed", {4, &p.wh_fed}},
      {"energy", {2, &p.wh_energy}}, {"partners", {1, &p.wh_partners}},
  };
  for (const auto& [name, pg] : groups) {
    if (g.has(*pg.second, item.title)) {
      out.hits.emplace_back(name);
      out.points += pg.first;
    }
  }
  // An exclusion does not clear the points or hits; the caller gets both and has to look at
  // excluded itself.
  out.excluded = wh_excluded(item);
  return out;
}

// Rank within WH_PRIORITY: "energy" with "partners" gives 3, and no hits give 5.
int wh_rank(const std::vector<std::string>& hits) { return rank_of(hits, WH_PRIORITY); }

}  // namespace qzv::news_events
