// The consent text of the automatic AI analyses: four paragraphs in German, then
// the same four in English, and the statement the user ticks. The checksum of
// these texts is part of every stored consent: any change here voids them all.
#include "analytics/analytics_auto.hpp"

namespace qzv::analytics_auto {

// Holds the wording behind the consent to automatic AI analyses, as plain constants with no logic.
// The paragraphs and the statement go into one checksum, and a stored consent whose textSha
// differs counts as none, as analytics_auto_test.cpp shows. Both constants are built during static
// initialisation, so a static initialiser in another source file must not read them. The include
// is needed for linking too: a const at namespace scope stays private to its source file unless an
// extern declaration is visible.
const std::vector<std::string> AUTO_CONSENT_PARAGRAPHS = {
    // 1. What the auto mode does.
    "Was die Automatik tut: Für jeden Markt, dem Sie im Analytics-Fenster einen Abstand geben (jede Minute, alle 5 "
    "oder 15 Minuten oder stündlich; mit der Claude CLI und der Codex CLI höchstens alle 5 Minuten), sendet die "
    "Station ohne Klick dieselben Daten wie ein Klick auf \"AI analysis\" an den gewählten Anbieter (Ollama lokal "
    "oder Cloud, Claude CLI oder Codex CLI). Das geschieht nur, solange ein Analytics-Fenster dieses Marktes offen "
    "ist und Live-Daten eintreffen; meldet sich 90 Sekunden lang kein Fenster, pausiert die Automatik. Jeder Lauf "
    "zählt gegen das Tageslimit (so viele Läufe pro Tag und Konto, wie die Einstellungen erlauben, 480 in der "
    "Grundeinstellung) und ist eine Anfrage an Ihr eigenes Konto beim KI-Anbieter, die Geld kosten oder ein "
    "Kontingent verbrauchen kann.",
    // 2. What is sent.
    "Was bei jedem Lauf gesendet wird: die Kerzen der gezeigten Tage (von TradingView, für den laufenden Tag "
    "gegebenenfalls aus der Marktdatenverbindung der Station), Market- und Volume-Profil, die Schlüsselmarken mit "
    "der Lage des letzten Kurses zu ihnen und, nur wo das Overlay im Fenster eingeschaltet ist, die GEX-Marken, die "
    "großen Optionsgeschäfte und die Nachrichtenmarken; dazu Markt, Zeitrahmen, Uhrzeit, letzter Kurs und Ihre "
    "Frage, falls Sie eine gestellt haben. Kein Kontoname und keine Order-, Positions- oder Kontodaten; es sind "
    "dieselben Daten wie bei \"AI analysis\".",
    // 3. Who receives it.
    "Wer die Daten erhält: der im Fenster gewählte Anbieter (ohne Wahl der Standard der Station): Anthropic (Claude, "
    "über die Claude CLI) oder OpenAI (ChatGPT/Codex, über die Codex CLI), beide in den USA, oder Ollama. Ein lokales "
    "Ollama-Modell läuft auf diesem PC, und die Daten bleiben hier; ein Ollama-Cloud-Modell (Name endet auf \":cloud\" "
    "oder \"-cloud\"; in der Grundeinstellung ist das Ollama-Modell der Station ein Cloud-Modell) sendet die Daten an "
    "die Server von Ollama, ebenfalls in den USA. Das Datenschutzniveau in den USA kann niedriger sein als in der EU, "
    "und US-Behörden können unter Umständen auf die Daten zugreifen.",
    // 4. How the consent works.
    "Wie die Einwilligung wirkt: Sie ist freiwillig und gilt für Ihr Konto auf diesem PC. Sie können sie jederzeit "
    "mit Wirkung für die Zukunft über \"Withdraw automatic AI consent\" in der Fußzeile des Analytics-Fensters "
    "widerrufen; ein laufender automatischer Lauf wird dann sofort abgebrochen. Die Automatik selbst schalten Sie im "
    "Fenster jederzeit ab (Abstand \"Off\"). Ohne Einwilligung bewirkt der gewählte Abstand nichts, und \"AI "
    "analysis\" fragt nur auf Klick.",
    // The same four in English.
    "What the auto mode does: for every market you give an interval in the analytics window (every minute, every 5 "
    "or 15 minutes or hourly; with the Claude CLI and the Codex CLI at most every 5 minutes), the station sends, "
    "without a click, the same data as a click on \"AI analysis\" to the chosen provider (Ollama local or cloud, "
    "Claude CLI or Codex CLI). It does so only while an analytics window of that market is open and live data comes "
    "in; when no window reports for 90 seconds the auto mode pauses. Every run counts against the daily limit (as "
    "many runs per day and account as the settings allow, 480 by default) and is a request to your own account with "
    "the AI provider that may cost money or use up a quota.",
    "What is sent with every run: the candles of the days shown (from TradingView, for the running day possibly from "
    "the station's market data connection), market and volume profile, the key levels with where the last price "
    "stands to them and, only where that overlay is switched on in the window, the GEX levels, the large option "
    "trades and the news markers; plus market, timeframe, clock, last price and your question if you asked one. No "
    "account name and no order, position or account data; it is the same data as with \"AI analysis\".",
    "Who receives it: the provider picked in the window (without a pick, the station's default): Anthropic (Claude, "
    "through the Claude CLI) or OpenAI (ChatGPT/Codex, through the Codex CLI), both in the USA, or Ollama. A local "
    "Ollama model runs on this PC and the data stays here; an Ollama cloud model (name ending in \":cloud\" or "
    "\"-cloud\"; by default the station's Ollama model is a cloud model) sends the data to Ollama's servers, also in "
    "the USA. The level of data protection in the USA can be lower than in the EU, and US authorities may be able to "
    "access the data.",
    "How the consent works: it is voluntary and applies to your account on this PC. You can withdraw it at any time "
    "with effect for the future through \"Withdraw automatic AI consent\" in the footer of the analytics window, "
    "which cancels a running automatic run at once. You can switch the auto mode itself off in the window at any "
    "time (interval \"Off\"). Without consent the chosen interval does nothing and \"AI analysis\" asks only on a "
    "click.",
};

// One string holds both languages, German before the slash and English after it, so a single tick
// covers both. It is hashed after the paragraphs, separated by a newline, so even a changed space
// or umlaut byte here gives a new checksum, just as an edit of a paragraph does. The recipients
// and the transfer to the USA are named only in general here; the details are in point 3 of the
// paragraphs, and the two have to agree. After an intended edit, SHIPPED_SHA in the test needs the
// new value.
const std::string AUTO_CONSENT_STATEMENT =
    "Ich stimme automatischen KI-Analysen zu. Ich willige ein, dass die Station die genannten Daten im gewählten "
    "Abstand automatisch an den gewählten KI-Anbieter übermittelt, auch in die USA. / I agree to automatic AI "
    "analyses. I agree that the station sends the data named above to the chosen AI provider automatically at the "
    "chosen interval, including to the USA.";

}  // namespace qzv::analytics_auto
