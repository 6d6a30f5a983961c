// The frozen texts of the builder: the consent to automatic AI runs (four
// paragraphs in German, then the same four in English) and the notice shown before
// the strategy sync is switched on (three and three). Their checksums are part of
// every stored consent and of the sync's stored notice: any change here, even of a
// comma, voids them all, so edit these texts only together with their version.
#include "builder/service/builder_service.hpp"
#include "platform/crypto.hpp"

namespace qzv::builder_service {

// Entries 0 to 3 are German and 4 to 7 English in the same order, so a paragraph's translation is
// four entries further on. Neighbouring string literals are joined without a separator: the space
// at the end of a source line is part of the text, and the commas alone divide the paragraphs.
// Wrapping a line elsewhere leaves the checksum as it is, while a lost space or a lost comma
// between two paragraphs changes it. The hash runs over the bytes, so the encoding of the umlauts
// counts as well.
const std::vector<std::string> CONSENT_TEXT = {
    // 1. What the consent allows.
    "Mit dieser Einwilligung startet die Station die KI-Knoten (Custom AI) Ihrer Strategien ohne Klick: nach ihrem "
    "Zeitplan (alle N Minuten oder täglich) und wenn ihr Trigger-Eingang auslöst. Das geschieht nur, solange die "
    "Alerts dieser Strategie eingeschaltet sind und die Station läuft, auch bei geschlossenem Fenster, und höchstens "
    "so oft pro Tag und Konto, wie in den Einstellungen festgelegt ist (60 in der Grundeinstellung).",
    // 2. What each run sends.
    "Jeder Lauf sendet Ihre Frage und die Marktdaten der Station, die Sie im Knoten unter \"Data\" ausgewählt haben "
    "(Kerzen, Session-Profil, Tagesmarken, große Trades, Wirtschaftskalender, Analytics-Marken), und immer Markt, "
    "Zeitrahmen, Uhrzeit und den aktuellen Kurs (letzter Kurs, Geld- und Briefkurs mit Größe), nur für den Markt der "
    "Strategie. Kein Kontoname und keine Order-, Positions- oder Kontodaten.",
    // 3. Who receives it.
    "Empfänger ist der im Knoten gewählte Anbieter: Anthropic (Claude, über das Kommandozeilenwerkzeug Claude) oder "
    "OpenAI (ChatGPT/Codex, über das Kommandozeilenwerkzeug Codex), beide in den USA, oder Ollama. Ein lokales "
    "Ollama-Modell läuft auf diesem PC; ein Ollama-Cloud-Modell (gekennzeichnet mit \"cloud - data leaves this PC\") "
    "sendet die Daten an die Server von Ollama, ebenfalls in den USA. Das Datenschutzniveau in den USA kann niedriger "
    "sein als in der EU, und US-Behörden können unter Umständen auf die Daten zugreifen.",
    // 4. How the consent works.
    "Die Einwilligung ist freiwillig und gilt für Ihr Konto auf diesem PC. Sie können sie jederzeit mit Wirkung für "
    "die Zukunft mit \"withdraw\" im Inspektor eines KI-Knotens im Strategie Builder widerrufen; ein laufender Lauf "
    "wird dann sofort abgebrochen. Ohne Einwilligung funktioniert \"Run now\" (ein Lauf pro Klick) weiterhin.",
    // The same four in English.
    "With this consent the station starts the AI nodes (Custom AI) of your strategies without a click: on their "
    "schedule (every N minutes or daily) and when their trigger input fires. It does so only while that strategy's "
    "alerts are on and the station runs, also with the window closed, and at most as many runs per day and account "
    "as set in the settings (60 by default).",
    "Each run sends your question and the station's market data selected under \"Data\" in the node (bars, session "
    "profile, day levels, big trades, economic calendar, Analytics levels), and always market, timeframe, clock and "
    "the current quote (last, bid and ask with size), for the strategy's market only. No account name and no order, "
    "position or account data.",
    "The recipient is the provider picked in the node: Anthropic (Claude, through the Claude command-line tool) or "
    "OpenAI (ChatGPT/Codex, through the Codex command-line tool), both in the USA, or Ollama. A local Ollama model "
    "runs on this PC; an Ollama cloud model (marked \"cloud - data leaves this PC\") sends the data to Ollama's "
    "servers, also in the USA. The level of data protection in the USA can be lower than in the EU, and US "
    "authorities may be able to access the data.",
    "Consent is voluntary and applies to your account on this PC. You can withdraw it at any time with effect for "
    "the future with \"withdraw\" in the inspector of an AI node in the Strategie Builder; a running run is then "
    "cancelled at once. Without consent, \"Run now\" (one run per click) keeps working.",
};

// Laid out like the consent, with the translation three entries further on. The button label in
// the third paragraph is the same in both languages, and the tests search for it, for the 30 days
// and for the country of the data centre.
const std::vector<std::string> SYNC_NOTICE_TEXT = {
    // 1. What the sync sends and where it is kept.
    "Die Synchronisierung hält die Strategien Ihres Kontos auf jedem PC gleich, auf dem sie eingeschaltet ist. "
    "Solange sie eingeschaltet ist, sendet dieser PC jede Strategie (Name, Regeln, Notizen, Alert-Texte und "
    "KI-Fragen) an den QZV-Hub, den ein Hosting-Anbieter in einem Rechenzentrum in Deutschland betreibt, und holt die "
    "Strategien, die auf den anderen PCs gespeichert wurden. Die Übertragung ist verschlüsselt, auf dem Hub werden "
    "die Strategien aber lesbar gespeichert, nicht Ende-zu-Ende-verschlüsselt.",
    // 2. What stays on this PC and what needs a confirmation.
    "Ob Alerts eingeschaltet sind, der Alert-Verlauf, KI-Läufe, Wünsche und die Inhalte der Paper-Bücher bleiben auf "
    "diesem PC. Die Synchronisierung schaltet nie Alerts ein. Bei einer Strategie, deren Alerts hier eingeschaltet "
    "sind, ändert sie Regeln (Blöcke, Bedingungen und KI-Fragen), schaltet Phone oder Share ein oder löscht sie erst "
    "nach einer Bestätigung hier; Namen, Notizen, Texte, Anzeige und Layout werden sofort übernommen.",
    // 3. Deleting, keeping and choosing.
    "Eine gelöschte Strategie verschwindet auf allen PCs mit Synchronisierung; der Hub bewahrt sie bis zu 30 Tage "
    "zum Wiederherstellen auf. Die Kopie auf dem Hub bleibt, bis Sie sie löschen (\"Delete my strategies from the "
    "hub\") oder das Konto endet. Die Synchronisierung ist freiwillig; ohne sie bleiben die Strategien nur auf diesem "
    "PC. Einzelheiten in der Datenschutzerklärung, Abschnitt 3e.",
    // The same three in English.
    "The sync keeps your account's strategies the same on every PC where it is switched on. While it is on, this PC "
    "sends each strategy (name, rules, notes, alert texts and AI questions) to the QZV hub, run by a hosting "
    "provider in a data centre in Germany, and fetches the strategies saved on the other PCs. The transfer is "
    "encrypted, but on the hub the strategies are stored readable, not end-to-end encrypted.",
    "Whether alerts are on, the alert history, AI runs, wishes and the contents of paper books stay on this PC. The "
    "sync never switches alerts on. For a strategy whose alerts are on here, it changes rules (blocks, conditions "
    "and AI questions), switches phone or share on, or deletes it only after you confirm here; names, notes, texts, "
    "display and layout are taken over at once.",
    "A deleted strategy goes on all PCs with sync; the hub keeps it up to 30 days for restoring. The hub copy stays "
    "until you delete it (\"Delete my strategies from the hub\") or the account ends. The sync is voluntary; without "
    "it the strategies stay on this PC only. Details in the privacy notice, section 3e.",
};

namespace {

// The first 16 hex digits of SHA-256 over the parts joined by single line feeds.
std::string joined_sha(const std::vector<std::string_view>& parts) {
  // The parts are views, copied into one string here, so the strings behind them need to live only
  // until the call returns. Cutting the digest to 16 of its 64 hex digits keeps 64 bits, enough to
  // tell versions of a text apart.
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A feed goes between two parts, not before the first or after the last. It keeps the borders
    // in the hash: "ab", "c" and "a", "bc" give different sums. A part that itself contains a line
    // feed would hash like two parts, so the paragraphs must stay free of them. An empty part
    // still adds its feed.
    if (i) text += '\n';
    text += parts[i];
  }
  return crypto::sha256_hex(text).substr(0, 16);
}

}  // namespace

// Hashes what the caller passes and touches none of the shipped texts, which lets the tests check
// the joining with tiny inputs. The order is version, title, paragraphs, statement, so the shipped
// consent makes 1 + 1 + 8 + 1 = 11 parts with ten feeds between them. Changing this order voids
// the stored consents just as an edited text does.
std::string consent_text_sha(std::string_view version, std::string_view title,
                             const std::vector<std::string>& paragraphs, std::string_view statement) {
  std::vector<std::string_view> parts{version, title};
  // Iterates by reference because the views point into the caller's strings; a copy made per round
  // would be gone before the hash is taken.
  for (const std::string& p : paragraphs) parts.emplace_back(p);
  parts.emplace_back(statement);
  return joined_sha(parts);
}

// The checksum a stored consent has to match in order to count as granted. It is worked out on the
// first call and kept for the rest of the process, and C++ makes that first initialisation safe
// across threads. Since it reads CONSENT_TEXT, which is filled during static initialisation, do
// not call it from the initialiser of a global in another source file.
const std::string& consent_text_sha() {
  static const std::string sha = consent_text_sha(CONSENT_VERSION, CONSENT_TITLE, CONSENT_TEXT, CONSENT_STATEMENT);
  return sha;
}

// Same scheme without title and statement: the shipped notice makes 1 + 6 = 7 parts. An edited
// title or statement of the consent therefore leaves this sum alone, and the two texts can change
// independently.
std::string sync_notice_sha(std::string_view version, const std::vector<std::string>& paragraphs) {
  std::vector<std::string_view> parts{version};
  for (const std::string& p : paragraphs) parts.emplace_back(p);
  return joined_sha(parts);
}

// Computed once on first use like the consent's sum, and with the same condition: SYNC_NOTICE_TEXT
// must already be constructed. The returned reference stays valid until the program ends, so
// callers may hold on to it.
const std::string& sync_notice_sha() {
  static const std::string sha = sync_notice_sha(SYNC_NOTICE_VERSION, SYNC_NOTICE_TEXT);
  return sha;
}

}  // namespace qzv::builder_service
