/*
 * Holds the German consent texts and change notes, and stores which account answered which text,
 * when and on which device. Three stores share one pattern: a setter builds a fresh record, takes
 * the write mutex, rereads the JSON file, moves the old record into the new one's history and
 * rewrites the whole file. Queries look the account up under its user_key and compare the stored
 * version with the current one, so raising a version makes earlier answers count as outdated. The
 * terms store reads its file on each query, while the two consent stores go through UsersCache,
 * which they drop after a successful write. Read errors count as no consent; write errors come
 * back as a JSON object with ok set to false.
 */
#include "core/legal.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "core/config.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::legal {

// ---------------------------------------------------------------------------
// The texts. Every consent text the user answers stands here once.

const std::array<ConsentFassung, 9> FASSUNG_FOR_CONSENT = {{
    {"1.0", "1.0"},
    {"1.1", "1.1, 1.2 oder 1.3"},  // three revisions went out under this number
    {"1.2", "1.4"},
    {"1.3", "1.5"},
    {"1.4", "1.6"},
    {"1.5", "1.7"},
    {"1.6", "1.8"},
    {"1.7", "1.9"},
    {"1.8", "2.0"},
}};

namespace {

// Each array element is one note shown to the user. Adjacent literals without a comma between them
// join into one string, so a forgotten comma merges two notes without a compile error.
constexpr std::string_view CHANGES_1_2[] = {
    "Telefonzugriff: Ein gekoppeltes Telefon im Heimnetz zeigt Kurse, Konto und Position an und kann "
    "Orders aufgeben (AGB Ziffer 6, Datenschutz Ziffer 8).",
};
constexpr std::string_view CHANGES_1_3[] = {
    "Kopplung des Telefons mit einem Code, der nur einmal gilt, wahlweise als QR-Code (Datenschutz Ziffer 8).",
};
constexpr std::string_view CHANGES_1_4[] = {
    "Analytics (bis 1.9.107 auch AI Analytics) holt seine Kerzen bei TradingView (USA) \u2013 erst nach Ihrer "
    "gesonderten Einwilligung (Datenschutz Ziffer 3b).",
};
constexpr std::string_view CHANGES_1_5[] = {
    "Der Telefon-Tunnel leitet die Daten des Telefonzugriffs über den Hub des Anbieters (Datenschutz Ziffer 8).",
    "Das Telefon kann auch Konto und Route wählen sowie scharf schalten und entschärfen, mit denselben "
    "Prüfungen wie am Computer (AGB Ziffer 6).",
    "Krypto-Kurse (Binance) und der Wirtschaftskalender (Fair Economy) werden erst nach Ihrer gesonderten "
    "Einwilligung je Dienst geladen; die Einwilligung ist jederzeit widerrufbar (Datenschutz Ziffer 3c).",
    "Der KI-Scan des Charts nutzt standardmäßig ein Cloud-Modell; dessen Daten gehen über Ihr Ollama an "
    "dessen Server (Datenschutz Ziffer 3e).",
    "Neue Kontaktadresse des Anbieters (AGB Ziffer 1, Datenschutz Ziffer 1).",
};
constexpr std::string_view CHANGES_1_6[] = {
    "GEX-Level und große Optionsgeschäfte von Cboe erst nach Ihrer Einwilligung (Datenschutz Ziffer 3d).",
    "Nachrichtenmarken von Wikipedia und vom Weißen Haus jeweils erst nach Ihrer Einwilligung; die "
    "mitgelieferten US-Termine brauchen keinen Abruf (Datenschutz Ziffer 3d).",
    "Die Schaltfläche „AI analysis“ sendet Kerzen, Profile und Schlüsselmarken nur auf Ihren Klick, GEX, "
    "Optionsgeschäfte und Nachrichten nur, wenn sie eingeschaltet sind und Sie eingewilligt haben "
    "(Datenschutz Ziffer 3e).",
    "Neue Dateien: options.sqlite wird nach 60 Tagen gelöscht, news_history.json nach 400 Tagen, "
    "news_wiki.json und news_wh.json nach 70 Tagen (Datenschutz Ziffer 5).",
    "Die neuen Quellen sind Näherungen: Optionsdaten etwa 15 Minuten verzögert, GEX sowie Eröffnung oder "
    "Schließung großer Geschäfte geschätzt, Nachrichten maschinell ausgewählt (AGB Ziffer 4).",
};
constexpr std::string_view CHANGES_1_7[] = {
    "Automatische KI-Läufe des Strategie-Builders erst nach Ihrer gesonderten Einwilligung je Konto "
    "(Datenschutz Ziffer 3e).",
    "An Anthropic, OpenAI oder Ollama gehen nur die in der Strategie gewählten Marktdaten (immer Markt, Zeit "
    "und aktueller Kurs) und die Frage, nie Konto-, Order- oder Positionsdaten (Datenschutz Ziffer 3e).",
    "Analytics- und KI-Knoten mit „Analytics levels“ holen Kerzen bei TradingView, bei einer scharf "
    "geschalteten Strategie auch bei geschlossenem Fenster; deshalb wird die Einwilligung neu erfragt "
    "(Datenschutz Ziffer 3b).",
    "Builder-Alarme erscheinen auch auf dem gekoppelten Telefon (Datenschutz Ziffer 8).",
    "Der „AI Creator“ sendet Beschreibung, Bilder und die offene Strategie nur auf Ihren Klick über Ihre "
    "Claude-CLI (Datenschutz Ziffer 3e).",
    "Die Bilder des „AI Creator“ werden nach dem Bau gelöscht, spätestens nach einer Stunde, alle beim "
    "Beenden und nach einem Absturz beim nächsten Start (Datenschutz Ziffer 5).",
    "Neue Funktion „Share Signals“ für die Signale einer Strategie (AGB Ziffer 7, Datenschutz Ziffer 2).",
    "Neue Datei builder.sqlite mit den neuesten 1.000 Alarmen je Konto, geteilten Signalen der letzten "
    "48 Stunden, den letzten 10 KI-Läufen je Knoten, den letzten 20 Creator-Aufträgen und der Einwilligung "
    "(Datenschutz Ziffer 5).",
    "„Save as wish“ speichert höchstens 100 Wünsche je Konto auf diesem Computer (Datenschutz Ziffer 2).",
    "Der Automatikmodus von „AI analysis“ läuft erst nach Ihrer gesonderten Einwilligung und nur bei "
    "geöffnetem Analytics-Fenster des Markts (Datenschutz Ziffer 3e).",
    "KI-Level-Alarme aus den Marken einer Analyse, auch auf dem Telefon (AGB Ziffer 7, Datenschutz Ziffer 8).",
    "Der Builder löst nur Alarme aus, nie Orders; seine Ausgaben sind keine Anlageberatung, und KI-Läufe "
    "können Geld kosten (AGB Ziffer 4 und 7).",
};
constexpr std::string_view CHANGES_1_8[] = {
    "Die Knoten „Paper trade“ und „Risk gate“ führen Papierbücher nur in builder.sqlite "
    "(Datenschutz Ziffer 2).",
    "Papiersalden, Papierpositionen und das Papierjournal gehen an keine KI und an niemanden sonst "
    "(Datenschutz Ziffer 3e).",
    "Höchstens 300 Papiergeschäfte je Buch (Geschäfte, die älter als 8 Tage sind, werden gelöscht, wenn ein "
    "neues hinzukommt) und 20 Bücher je Konto (Datenschutz Ziffer 5).",
    "„Paper trade“ folgt nur einer virtuellen Position und gibt keine Order auf (AGB Ziffer 7).",
    "Die neuen 5-Minuten-Kerzen des Analytics-Fensters stammen aus denselben Abrufen bei TradingView; die "
    "Einwilligung bleibt bestehen (Datenschutz Ziffer 3b).",
};
constexpr std::string_view CHANGES_1_9[] = {
    "„AI Analytics“ entfällt; seine lokalen Daten werden beim ersten Start der Version 1.9.108 einmalig "
    "gelöscht (Datenschutz Ziffer 5).",
    "Die mitgelieferten Vorlagen „QZV strategies“ sind Lehrmaterial; sie werden nur als Kopie geladen, die "
    "die Station nie scharf schaltet (AGB Ziffer 7).",
    "Builder-Linien erscheinen nur im Chart und in der Heatmap dieses Computers, nie in einem Bild für die "
    "KI und nie auf dem Telefon (Datenschutz Ziffer 3e).",
    "Neue Einwilligungen für TradingView und für die automatischen KI-Läufe des Builders; bis sie erteilt "
    "sind, wird nichts automatisch abgerufen oder ausgeführt (Datenschutz Ziffer 3b und 3e).",
    "Berichtigung: Marken von „Share Signals“ erscheinen seit 1.9.104 mit ihrer Beschriftung (den ersten "
    "14 Zeichen des Alarmtitels) im Chartbild, das an die KI geht (Datenschutz Ziffer 3e).",
};
constexpr std::string_view CHANGES_2_0[] = {
    "Strategie-Synchronisation (neu, standardmäßig aus) über den Hub des Anbieters, nur auf Computern, auf "
    "denen Sie sie mit Ihrem Kontopasswort einschalten (AGB Ziffer 9, Datenschutz Ziffer 3a).",
    "Der Hub speichert jede synchronisierte Strategie vollständig und lesbar; was nicht synchronisiert wird, "
    "ist in der Datenschutzerklärung aufgeführt (Datenschutz Ziffer 3a).",
    "Die Synchronisation schaltet nie Alarme scharf; die Regeln, Telefon- oder Teilen-Einstellungen einer "
    "scharf geschalteten Strategie ändert sie und löscht eine solche Strategie nur nach Ihrer Bestätigung "
    "(AGB Ziffer 9).",
    "Aufbewahrung: gelöschte Einträge 30 Tage, Löschmarken 12 Monate, Sicherungen auf dem Hub 30 Tage; mit "
    "„Delete my strategies from the hub“ löschen Sie Ihre Strategien auf dem Hub (Datenschutz Ziffer 5).",
    "Die Schaltfläche „Ai Quick“ sendet wie „AI Scan“ ein Bild des Charts, beide nur den Chartbereich "
    "(Datenschutz Ziffer 3e).",
};

}  // namespace

// Links each revision number to its notes for changes_since(), which sorts the entries itself, so
// their order here does not matter. The number must be one that read_revision() can parse: an
// unreadable one would compare as an empty list, sort first and be left out for each account whose
// earlier revision is known. A new revision needs an entry here, or its changes are missing from
// the list.
const std::array<RevisionChanges, 9> LEGAL_CHANGES = {{
    {"1.2", CHANGES_1_2},
    {"1.3", CHANGES_1_3},
    {"1.4", CHANGES_1_4},
    {"1.5", CHANGES_1_5},
    {"1.6", CHANGES_1_6},
    {"1.7", CHANGES_1_7},
    {"1.8", CHANGES_1_8},
    {"1.9", CHANGES_1_9},
    {"2.0", CHANGES_2_0},
}};

// Title, the paragraphs below and the statement all enter tv_text_digest(), and
// TvConsentStore::granted() compares that digest with the stored one. Changing a single character
// in them therefore ends the validity of all TradingView grants given so far, even when
// TV_CONSENT_VERSION stays the same.
const std::string_view TV_CONSENT_TITLE = "Einwilligung: Marktdaten von TradingView (USA)";
const std::array<std::string_view, 4> TV_CONSENT_TEXT = {
    "Das Analytics-Fenster und die Builder-Knoten, die seine Daten nutzen, laden ihre Kerzen aus dem "
    "öffentlichen Marktdaten-Feed von TradingView, Inc. (New York, USA; Server data.tradingview.com). Die "
    "Verbindung öffnet die Station selbst von diesem Computer aus. Übermittelt werden Ihre IP-Adresse, der "
    "angefragte Markt (zum Beispiel „CME_MINI:NQ1!“) mit Auflösung und Anzahl der Kerzen, der Zeitpunkt der "
    "Anfrage und die technisch nötigen Verbindungsdaten, aber kein Kontoname, keine Gerätekennung und keine "
    "Order-, Positions- oder Kontodaten.",
    "Abgerufen wird wiederholt und nur, solange Ihr Konto an der Station angemeldet ist: bei geöffnetem "
    "Analytics-Fenster in der Regel höchstens einmal pro Minute und Markt, nach einem Fehler frühestens nach "
    "20 Sekunden und sofort, wenn Sie mehr Tage anfordern; für die Analytics-Knoten des Builders und für "
    "KI-Knoten mit dem Datenbereich „Analytics levels“ im selben Takt, solange das Builder-Fenster sie zeigt "
    "oder eine Strategie mit ihnen scharf geschaltet ist (dann auch bei geschlossenem Fenster), sowie bei "
    "jedem Lauf eines solchen KI-Knotens.",
    "Risiken: Für den Empfänger besteht kein Angemessenheitsbeschluss der EU-Kommission (eine Zertifizierung "
    "nach dem EU-US Data Privacy Framework ist nicht belegt), und es bestehen weder Standardvertragsklauseln "
    "noch andere geeignete Garantien. In den USA gilt ein niedrigeres Datenschutzniveau als in der EU; "
    "US-Behörden können auf die Daten zugreifen, ohne dass Ihnen dieselben Rechtsbehelfe wie in der EU "
    "zustehen.",
    "Die Einwilligung ist freiwillig (Art. 49 Abs. 1 lit. a DSGVO) und gilt für Ihr Konto auf diesem "
    "Computer. Sie können sie jederzeit mit Wirkung für die Zukunft mit „Withdraw TradingView consent“ im "
    "Analytics-Fenster widerrufen; danach wird nichts mehr bei TradingView abgerufen. Ohne Einwilligung "
    "funktionieren alle anderen Funktionen. Einzelheiten finden Sie in Ziffer 3b der Datenschutzerklärung.",
};
// The sentence the user agrees to. It is the last part of the digest, after title and paragraphs.
const std::string_view TV_CONSENT_STATEMENT =
    "Ich willige ausdrücklich ein, dass die Station diese Daten an TradingView, Inc. in die USA übermittelt, "
    "und habe die Risiken oben zur Kenntnis genommen.";

namespace {

// The calendar host is the one the calendar's built-in address names.
constexpr std::string_view url_host(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/:?#", start);
  return url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
}

// The host names that FeedConsentStore::info() returns with a service's text, so the user sees
// which servers are meant. They are not part of the text digest.
constexpr std::string_view BINANCE_HOSTS[] = {"stream.binance.com", "api.binance.com"};
// Derived from the configured default address, so the host named in the consent follows when that
// address changes.
constexpr std::string_view CALENDAR_HOSTS[] = {url_host(config::DEFAULT_NEWS_URL)};
constexpr std::string_view CBOE_HOSTS[] = {"cdn.cboe.com", "www.cboe.com"};
constexpr std::string_view WIKIPEDIA_HOSTS[] = {"en.wikipedia.org"};
constexpr std::string_view WHITEHOUSE_HOSTS[] = {"www.whitehouse.gov"};

// Paragraph 1 closes alike for every service.
#define QZV_OWN_CONNECTION                                                                                   \
  " Die Verbindung öffnet die Station selbst von diesem Computer aus; sie sendet keinen Kontonamen, keine " \
  "Gerätekennung und keine Order-, Positions- oder Kontodaten."

// A macro and not a constant, because adjacent string literals are joined by the compiler while
// string_view constants cannot be. Binance and the White House have risk paragraphs of their own,
// since the recipient's situation differs there.
#define QZV_US_RISKS                                                                                        \
  "Risiken: Für den Empfänger besteht kein Angemessenheitsbeschluss der EU-Kommission, und es bestehen " \
  "weder Standardvertragsklauseln noch andere geeignete Garantien. In den USA gilt ein niedrigeres "       \
  "Datenschutzniveau als in der EU; US-Behörden können auf die Daten zugreifen, ohne dass Ihnen dieselben " \
  "Rechtsbehelfe wie in der EU zustehen."

// Ends with a colon and a space: each service continues the sentence with the place where its
// consent can be withdrawn.
#define QZV_VOLUNTARY                                                                                   \
  "Die Einwilligung ist freiwillig (Art. 49 Abs. 1 lit. a DSGVO), gilt für Ihr Konto auf diesem Computer " \
  "und kann jederzeit mit Wirkung für die Zukunft widerrufen werden: "

}  // namespace

// One entry per service, in the order key, version, recipient, hosts, title, four paragraphs,
// statement. The key is also the name under which an answer is stored, so renaming it would orphan
// the stored answers. FeedConsentStore::answer() compares the version and not the text digest; a
// change of wording that needs a new answer therefore has to raise the version of that entry.
const std::array<FeedServiceText, 5> FEED_CONSENT = {{
    {"binance",
     "1.0",
     "Binance",
     BINANCE_HOSTS,
     "Einwilligung: Krypto-Kurse von Binance",
     {
         "Die Station lädt die Kurse ihrer zehn Krypto-Paare (etwa BTC/USDT) aus den öffentlichen Marktdaten "
         "der Börse Binance. Übermittelt werden Ihre IP-Adresse, die Paare und Zeiträume, der Zeitpunkt der "
         "Anfrage und eine Programmkennung." QZV_OWN_CONNECTION,
         "Abgerufen wird laufend, solange die Station läuft und Ihr Konto angemeldet ist: ein stehender Strom "
         "der Geschäfte und des besten Geld- und Briefkurses aller zehn Paare; beim Verbinden ein Rückblick je "
         "Paar (Minutenkerzen der letzten 24 Stunden, Tageskerzen, jüngste Geschäfte); Tageskerzen jede Stunde; "
         "wenn Sie einen Krypto-Markt öffnen, seine Einzelgeschäfte bis 24 Stunden zurück (bis zu 900 Anfragen "
         "je Paar).",
         "Risiken: Binance verarbeitet die Daten auch in Staaten außerhalb der EU. Für diese Staaten besteht "
         "kein Angemessenheitsbeschluss der EU-Kommission, und es bestehen weder Standardvertragsklauseln noch "
         "andere geeignete Garantien. Dort kann ein niedrigeres Datenschutzniveau gelten, und Behörden können "
         "auf die Daten zugreifen, ohne dass Ihnen dieselben Rechtsbehelfe wie in der EU zustehen.",
         QZV_VOLUNTARY "mit der Kachel „Binance“ im Dashboard oder dem Feed-Abzeichen eines Krypto-Charts. Ohne "
         "Einwilligung bleiben die Krypto-Märkte leer. Einzelheiten finden Sie in Ziffer 3c der "
         "Datenschutzerklärung.",
     },
     "Ich willige ausdrücklich ein, dass die Station diese Daten an Binance übermittelt, auch in Staaten "
     "außerhalb der EU, und habe die Risiken oben zur Kenntnis genommen."},
    {"calendar",
     "1.0",
     "Fair Economy, Inc. (USA)",
     CALENDAR_HOSTS,
     "Einwilligung: Wirtschaftskalender von Fair Economy (USA)",
     {
         "Die Fußleiste „Economic Calendar“ und die Warnungen vor Terminen beruhen auf dem Wirtschaftskalender "
         "der Fair Economy, Inc. (USA). Übermittelt werden Ihre IP-Adresse, die Programmkennung „QZV“ mit "
         "ihrer Version und der Zeitpunkt der Anfrage." QZV_OWN_CONNECTION,
         "Abgerufen werden zwei Dateien (diese und nächste Woche) gleich nach der Einwilligung, danach "
         "standardmäßig alle 30 Minuten, solange die Station läuft und Ihr Konto angemeldet ist, und bei "
         "„Refresh now“.",
         QZV_US_RISKS,
         QZV_VOLUNTARY "mit „Withdraw calendar consent“ im Kalender (Schaltfläche „All“ in der Fußleiste) oder "
         "mit der Kachel „Economic calendar“ im Dashboard. Ohne Einwilligung bleibt der Kalender leer, und "
         "seine Warnungen entfallen. Einzelheiten finden Sie in Ziffer 3c der Datenschutzerklärung.",
     },
     "Ich willige ausdrücklich ein, dass die Station diese Daten an die Fair Economy, Inc. in die USA "
     "übermittelt, und habe die Risiken oben zur Kenntnis genommen."},
    {"cboe",
     "1.0",
     "Cboe Global Markets, Inc. (USA)",
     CBOE_HOSTS,
     "Einwilligung: Optionsdaten von Cboe (USA)",
     {
         "Die Einblendungen „GEX“ und „Option trades“ des Analytics-Fensters beruhen auf den öffentlichen, um "
         "etwa 15 Minuten verzögerten Optionsdaten der Cboe Global Markets, Inc. (USA); einer Umleitung auf "
         "einen anderen Server oder auf unverschlüsseltes HTTP folgt die Station nicht. Übermittelt werden "
         "Ihre IP-Adresse, Programmkennung und Version, die angefragte Index-Optionskette, bei einer "
         "Wiederholung die Datenversion, die Cboe zuletzt geschickt hat, und der Zeitpunkt der "
         "Anfrage." QZV_OWN_CONNECTION,
         "Abgerufen wird die Optionskette des Index hinter dem Chart (SPX, NDX, RUT oder DJX, nur für ES, MES, "
         "NQ, MNQ, RTY, M2K, YM und MYM), standardmäßig alle 15 Minuten, solange die Station läuft, Ihr Konto "
         "angemeldet ist und „GEX“ oder „Option trades“ in den letzten 8 Stunden eingeschaltet war, montags "
         "bis freitags von 8:00 bis 17:30 Uhr New Yorker Zeit; außerhalb dieser Zeiten nur, wenn für den Index "
         "seit 8:00 Uhr New Yorker Zeit des letzten Werktags nichts gespeichert ist, dann einmal und nach einem "
         "Fehler erneut im selben Takt. Nach einer Abmeldung oder der Anmeldung eines anderen Kontos entfällt "
         "der Bedarf des vorigen Kontos; die Schalter der Einblendungen gelten je Computer, nicht je Konto.",
         QZV_US_RISKS,
         QZV_VOLUNTARY "unter „Data sources“ in der Fußleiste des Analytics-Fensters mit „Withdraw Cboe "
         "consent“. Ohne Einwilligung bleiben die beiden Einblendungen aus. Einzelheiten finden Sie in Ziffer "
         "3d der Datenschutzerklärung.",
     },
     "Ich willige ausdrücklich ein, dass die Station diese Daten an die Cboe Global Markets, Inc. in die USA "
     "übermittelt, und habe die Risiken oben zur Kenntnis genommen."},
    {"wikipedia",
     "1.0",
     "Wikimedia Foundation, Inc. (USA)",
     WIKIPEDIA_HOSTS,
     "Einwilligung: Nachrichten von Wikipedia (USA)",
     {
         "Die Einblendung „News“ des Analytics-Fensters beruht zum Teil auf den Tagesseiten von „Portal:Current "
         "events“ der englischen Wikipedia der Wikimedia Foundation, Inc. (USA); einer Umleitung folgt die "
         "Station nicht. Übermittelt werden Ihre IP-Adresse, die Programmkennung mit Version und "
         "Programmnamen, die angefragten Tage und der Zeitpunkt der Anfrage." QZV_OWN_CONNECTION,
         "Abgerufen werden die Tagesseiten der Tage, die der Chart zeigt (höchstens die letzten 70, bis zu 50 "
         "in einer Anfrage), höchstens einmal pro Stunde: wenn Sie „News“ einschalten, solange es "
         "eingeschaltet ist und bis zu 2 Stunden danach, solange die Station läuft und Ihr Konto angemeldet "
         "ist. Ein Tag wird erneut abgerufen, bis er älter als zwei Tage ist. Nach einer Abmeldung oder der "
         "Anmeldung eines anderen Kontos entfällt der Bedarf des vorigen Kontos; der Schalter gilt je "
         "Computer.",
         QZV_US_RISKS,
         QZV_VOLUNTARY "unter „Data sources“ mit „Withdraw Wikipedia consent“. Ohne Einwilligung fehlen die "
         "Meldungen von Wikipedia; die mitgelieferten Wirtschaftstermine bleiben. Einzelheiten finden Sie in "
         "Ziffer 3d der Datenschutzerklärung.",
     },
     "Ich willige ausdrücklich ein, dass die Station diese Daten an die Wikimedia Foundation, Inc. in die USA "
     "übermittelt, und habe die Risiken oben zur Kenntnis genommen."},
    {"whitehouse",
     "1.0",
     "The White House, Executive Office of the President (USA)",
     WHITEHOUSE_HOSTS,
     "Einwilligung: Erlasse des Weißen Hauses (USA)",
     {
         "Die Einblendung „News“ des Analytics-Fensters beruht zum Teil auf dem Feed „Presidential Actions“ "
         "des Weißen Hauses (Executive Office of the President, USA); einer Umleitung folgt die Station "
         "nicht. Übermittelt werden Ihre IP-Adresse, die Programmkennung mit Version und Programmnamen, die "
         "angefragte Seite des Feeds und der Zeitpunkt der Anfrage." QZV_OWN_CONNECTION,
         "Abgerufen werden bis zu vier Seiten des Feeds, bis der Zeitraum des Charts abgedeckt ist, höchstens "
         "einmal pro Stunde und unter denselben Bedingungen wie bei Wikipedia: wenn Sie „News“ einschalten, "
         "solange es eingeschaltet ist und bis zu 2 Stunden danach, solange die Station läuft und Ihr Konto "
         "angemeldet ist.",
         "Risiken: Der Empfänger ist selbst eine Stelle der US-Regierung. Für ihn besteht kein "
         "Angemessenheitsbeschluss der EU-Kommission, und es bestehen weder Standardvertragsklauseln noch "
         "andere geeignete Garantien. In den USA gilt ein niedrigeres Datenschutzniveau als in der EU; "
         "US-Behörden können auf die Daten zugreifen, ohne dass Ihnen dieselben Rechtsbehelfe wie in der EU "
         "zustehen.",
         QZV_VOLUNTARY "unter „Data sources“ mit „Withdraw White House consent“. Ohne Einwilligung fehlen die "
         "Meldungen des Weißen Hauses. Einzelheiten finden Sie in Ziffer 3d der Datenschutzerklärung.",
     },
     "Ich willige ausdrücklich ein, dass die Station diese Daten an das Weiße Haus (Executive Office of the "
     "President) in die USA übermittelt, und habe die Risiken oben zur Kenntnis genommen."},
}};

#undef QZV_OWN_CONNECTION
#undef QZV_US_RISKS
#undef QZV_VOLUNTARY

// ---------------------------------------------------------------------------
// Revisions and change notes

namespace {

// Compares the range directly because std::isdigit is undefined for negative char values, which
// the bytes of UTF-8 umlauts have where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, as its callers pass runs already checked with is_digit(); an empty text
// would give 0.
uint64_t to_number(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    // Tests before multiplying, so the next step cannot wrap: at the largest value let through, v
    // * 10 + 9 still fits into 64 bits. Wrapping would turn a huge number into a small, seemingly
    // old revision.
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;  // saturate: far past every real revision
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Length of the revision number starting at i (digits, then one or more ".digits"), 0 when none.
size_t revision_at(std::string_view s, size_t i, std::vector<uint64_t>* parts) {
  size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  // No digit at the start position, so no revision begins here.
  if (j == i) return 0;
  std::vector<uint64_t> out{to_number(s.substr(i, j - i))};
  size_t end = j;
  // A dot counts only when a digit follows. In "1.4." the loop stops after the 4, so the full stop
  // of a sentence is not taken into the number and the length is 3.
  while (end + 1 < s.size() && s[end] == '.' && is_digit(s[end + 1])) {
    size_t k = end + 1;
    while (k < s.size() && is_digit(s[k])) ++k;
    out.push_back(to_number(s.substr(end + 1, k - end - 1)));
    end = k;
  }
  // A single number such as "7" is no revision; at least two parts are required. parts stays
  // untouched in that case, so the caller must look at the returned length first.
  if (out.size() < 2) return 0;
  if (parts) *parts = std::move(out);
  return end - i;
}

// The whole text is one revision number.
bool is_full_revision(std::string_view s) { return !s.empty() && revision_at(s, 0, nullptr) == s.size(); }

}  // namespace

// Finds the first revision number in free text and returns its parts, for example {1, 1} for "1.1,
// 1.2 oder 1.3". For consent number 1.1 this means the oldest of the three possible revisions is
// taken, so the user is shown rather too many changes than too few.
std::optional<std::vector<uint64_t>> read_revision(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Starting inside a run would misread numbers: after a failed attempt at "12", the scan would
    // otherwise try again at "2".
    if (!is_digit(text[i]) || (i > 0 && is_digit(text[i - 1]))) continue;  // a run's start only
    std::vector<uint64_t> parts;
    // Plain numbers are passed over, so "Ziffer 8, Fassung 1.5" gives {1, 5}.
    if (revision_at(text, i, &parts) > 0) return parts;
  }
  return std::nullopt;
}

// Collects the notes of the revisions later than the given one, oldest revision first. Revisions
// are compared as lists of numbers, which puts 1.10 after 1.9; a comparison as text would put it
// before. When the text contains no revision number, there is no lower bound and the notes of the
// whole table are returned.
std::vector<std::string> changes_since(std::string_view revision_text) {
  auto from = read_revision(revision_text);
  std::vector<const RevisionChanges*> ordered;
  for (const auto& rc : LEGAL_CHANGES) ordered.push_back(&rc);
  // Sorts pointers, so the constant table stays as it is. Entries with the same number would keep
  // their table order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const RevisionChanges* a, const RevisionChanges* b) {
    return read_revision(a->fassung).value_or(std::vector<uint64_t>{}) <
           read_revision(b->fassung).value_or(std::vector<uint64_t>{});
  });
  std::vector<std::string> notes;
  for (const RevisionChanges* rc : ordered) {
    // Strictly later only: from 1.8, the entries 1.2 to 1.8 are skipped and the notes of 1.9 and
    // 2.0 remain. From 2.0 the result is empty.
    if (from && !(*from < read_revision(rc->fassung).value_or(std::vector<uint64_t>{}))) continue;
    for (std::string_view n : rc->notes) notes.emplace_back(n);
  }
  return notes;
}

// ---------------------------------------------------------------------------
// Digests and the file form

std::string short_digest(std::string_view bytes) { return crypto::sha256_hex(bytes).substr(0, 16); }

namespace {

// Hashes title, paragraphs and statement, separated by line feeds, down to 16 hex digits. Because
// of the separators, moving a sentence from one paragraph to the next changes the digest too,
// although the words stay the same. Changing the way of joining would change the digests of
// unchanged texts and so invalidate stored TradingView grants.
std::string text_digest(std::string_view title, std::span<const std::string_view> paragraphs,
                        std::string_view statement) {
  std::string joined(title);
  for (std::string_view p : paragraphs) {
    joined += '\n';
    joined += p;
  }
  joined += '\n';
  joined += statement;
  return short_digest(joined);
}

}  // namespace

// Computed from the constants on each call, so there is no stored digest that could fall behind
// the text.
std::string tv_text_digest() { return text_digest(TV_CONSENT_TITLE, TV_CONSENT_TEXT, TV_CONSENT_STATEMENT); }

// Checks against FEED_SERVICES, while feed_service() searches FEED_CONSENT. Both lists must hold
// the same keys: one found only in the first would pass this check and then throw there.
bool is_feed_service(std::string_view service) {
  for (std::string_view s : FEED_SERVICES)
    if (s == service) return true;
  return false;
}

// Returns a reference into the constant table, which stays valid until the program ends. An
// unknown key throws; the methods of FeedConsentStore call this outside their try blocks, so a
// wrong service name reaches their caller as an exception and is not mistaken for a missing
// consent.
const FeedServiceText& feed_service(std::string_view service) {
  for (const auto& f : FEED_CONSENT)
    if (f.key == service) return f;
  throw std::invalid_argument("unknown service " + pyfmt::quote(service));
}

std::string feed_text_digest(std::string_view service) {
  const FeedServiceText& f = feed_service(service);
  return text_digest(f.title, f.text, f.statement);
}

// The one text form in which all three stores write their files. Indent 1 with these separators
// and ASCII escaping matches what Python's json.dumps gives for indent=1.
std::string consent_file_json(const json& value) {
  json_out::Style st;
  st.indent = 1;
  st.item_sep = ",";
  st.key_sep = ": ";
  st.ensure_ascii = true;
  return json_out::dump(value, st);
}

// ---------------------------------------------------------------------------
// Records and files

namespace {

// An empty clock means system time; a given one lets the time in the records be controlled from
// outside.
std::chrono::system_clock::time_point now_of(const ClockFn& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Both fields name the same second, once as readable UTC text and once as seconds since 1970.
struct Stamp {
  std::string at;  // "%Y-%m-%dT%H:%M:%SZ"
  int64_t epoch = 0;
};

Stamp stamp_of(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // The cast rounds toward zero, which for times before 1970 means upwards. For -1500 ms it gives
  // -1; since -1500 is less than -1000, the next line corrects it to -2. For 1500 ms it gives 1
  // and nothing is corrected.
  int64_t secs = duration_cast<seconds>(tp.time_since_epoch()).count();
  if (duration_cast<milliseconds>(tp.time_since_epoch()).count() < secs * 1000) --secs;  // floor
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Writes into the local tm and not into a shared static buffer as gmtime does, so concurrent
  // calls do not disturb each other. The result is UTC, which the Z in the format promises.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return {buf, secs};
}

// Returns a pointer into obj, valid only as long as obj lives and the field is not changed. A
// missing field, another type and a non-object all give nullptr, so damaged files need no separate
// handling in the callers.
const std::string* str_field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Accepts nothing but a JSON true. The text "true" or the number 1 in an edited file does not
// count as consent.
bool true_field(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The whole file as JSON; a discarded value when missing or unreadable.
json read_json_file(const fs::path& file) {
  auto bytes = fsutil::read_file(file);
  // A discarded value is not an object, so users_of() turns it into an empty one. To the callers,
  // a missing file looks like a file without accounts.
  if (!bytes) return json(json::value_t::discarded);
  return json_out::parse_or_discarded(*bytes, /*allow_nan=*/true);
}

// The `users` object of a parsed file, or an empty object.
json users_of(const json& doc) {
  if (!doc.is_object()) return json::object();
  auto it = doc.find("users");
  if (it == doc.end() || !it->is_object()) return json::object();
  return *it;
}

// The new record's history: the old history's objects, then the old record
// without its history, the newest MAX_HISTORY kept. Nothing when there was no record.
void carry_history(json& fresh, const json* old) {
  // fresh gets no history field at all when there is nothing to carry over. old usually points
  // into the loaded users object, so this must run before the new record is put in its place.
  if (!old || !old->is_object()) return;
  json history = json::array();
  auto it = old->find("history");
  if (it != old->end() && it->is_array())
    for (const json& h : *it)
      if (h.is_object()) history.push_back(h);
  // The history is removed from the copy because its entries have just been taken over one by one.
  // Left in, each answer would nest the whole past once more inside the next record.
  json previous = *old;
  previous.erase("history");
  history.push_back(std::move(previous));
  // Drops from the front, where the oldest entries are. If the list is one longer than
  // MAX_HISTORY, the copy starts at index 1 and the record just replaced stays as the last entry.
  if (history.size() > MAX_HISTORY) {
    json cut = json::array();
    for (size_t i = history.size() - MAX_HISTORY; i < history.size(); ++i) cut.push_back(std::move(history[i]));
    history = std::move(cut);
  }
  fresh["history"] = std::move(history);
}

// Writes the document through fsutil::replace_file and reports success as a bool. Exceptions from
// serialising or writing are turned into a failed result, so both kinds of failure take the same
// path below.
bool write_store_file(const fs::path& file, const json& doc, const char* warning) {
  fs::path side = file;
  // The side file lies in the same folder and replaces the extension: "a.json" gets "a.tmp". Two
  // stores whose file names differ only in the extension would collide here.
  side.replace_extension(".tmp");
  fsutil::IoResult r;
  try {
    r = fsutil::replace_file(file, consent_file_json(doc), side);
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = e.what();
  }
  if (!r.ok) {
    std::error_code ec;
    // Clears a side file that may be left over. The error code is ignored on purpose, since the
    // file may not exist and the write error is the one to report.
    fs::remove(side, ec);
    // The warning is a runtime format string that the compiler does not check against the
    // arguments: it must have two placeholders, first the path, then the error.
    log::get("qzv.legal")->warn(fmt::runtime(warning), u8path::to_utf8(file), r.error);
  }
  return r.ok;
}

// The caller gets this fixed text whatever the cause was; path and reason go to the log only.
constexpr const char* NOT_WRITABLE = "consent file not writable";

json failure(std::string_view error) { return json{{"ok", false}, {"error", error}}; }

}  // namespace

// ---------------------------------------------------------------------------
// LegalStore

LegalStore::LegalStore(fs::path data_dir, std::optional<fs::path> docs_dir, std::string app_version,
                       ClockFn clock)
    : file_(data_dir / LEGAL_FILE),
      docs_dir_(std::move(docs_dir)),
      app_version_(std::move(app_version)),
      clock_(std::move(clock)) {}

// Without a cache: each query parses the file anew and so sees a change made by another process at
// once.
json LegalStore::read_users() const { return users_of(read_json_file(file_)); }

// Returns a copy, since the parsed file is local to this call. An exception, for instance from
// deriving the key, ends as nullopt and so as not accepted.
std::optional<json> LegalStore::record_for(std::string_view name) const {
  try {
    std::string key = user_key::user_key(name);
    json users = read_users();
    auto it = users.find(key);
    if (it == users.end() || !it->is_object()) return std::nullopt;
    return *it;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool LegalStore::accepted(std::string_view name) const {
  auto rec = record_for(name);
  if (!rec) return false;
  const std::string* v = str_field(*rec, "version");
  // The version must match exactly and both documents must be accepted. The stored fassung is not
  // looked at, so a new DOC_FASSUNG under the same LEGAL_VERSION does not ask the user again.
  return v && *v == LEGAL_VERSION && true_field(*rec, "agb") && true_field(*rec, "privacy");
}

namespace {

// The revision an account had fully accepted before the current consent number;
// nullopt for a first use.
std::optional<std::string> previous_fassung(const json& rec) {
  // An incomplete acceptance counts as a first use: the user has no earlier agreed state against
  // which changes could be listed.
  if (!true_field(rec, "agb") || !true_field(rec, "privacy")) return std::nullopt;
  const std::string* version = str_field(rec, "version");
  if (!version || version->empty() || *version == LEGAL_VERSION) return std::nullopt;
  // Newer records name their revision themselves, which is more exact than the table. It is used
  // only if the whole text is a revision number, so "1.9 x" falls through to the table.
  if (const std::string* f = str_field(rec, "fassung"); f && is_full_revision(*f)) return *f;
  // For records without a usable fassung: version "1.7" gives "1.9". A consent number the table
  // does not know is returned as it stands, and changes_since() then tries to read it as a
  // revision.
  for (const auto& cf : FASSUNG_FOR_CONSENT)
    if (cf.consent == *version) return std::string(cf.fassung);
  return *version;
}

}  // namespace

// Builds what the consent dialog needs from a single read of the file. The condition for ok
// repeats that of accepted() on the record already loaded, so accepted, previous and at describe
// the same state; both places must be changed together.
json LegalStore::info(std::string_view name) const {
  auto rec = record_for(name);
  bool ok = false;
  std::optional<std::string> previous;
  std::string at;
  if (rec) {
    const std::string* v = str_field(*rec, "version");
    ok = v && *v == LEGAL_VERSION && true_field(*rec, "agb") && true_field(*rec, "privacy");
    if (!ok) previous = previous_fassung(*rec);
    // Filled for an outdated acceptance too, so at can hold a time while accepted is false.
    if (const std::string* a = str_field(*rec, "at")) at = *a;
  }
  json changes = json::array();
  // The list stays empty for a first use and for a current acceptance; in both cases there is no
  // earlier revision to compare with.
  if (previous)
    for (auto& n : changes_since(*previous)) changes.push_back(std::move(n));
  return json{{"version", LEGAL_VERSION},
              {"fassung", DOC_FASSUNG},
              {"accepted", ok},
              {"changed", previous.has_value()},
              {"previous", previous.value_or("")},
              {"changes", std::move(changes)},
              {"at", at},
              {"docs", {{"agb", DOC_AGB}, {"privacy", DOC_PRIVACY}}}};
}

// Digest of the document file as it lies on disk at this moment, so the record shows which text
// was in place. Without a document folder or with an unreadable file it is empty, and the
// acceptance is stored all the same.
std::string LegalStore::doc_digest(std::string_view doc) const {
  if (!docs_dir_) return "";
  auto bytes = fsutil::read_file(*docs_dir_ / std::string(doc));
  return bytes ? short_digest(*bytes) : "";
}

json LegalStore::record(std::string_view name, std::string_view hwid) {
  try {
    std::string key = user_key::user_key(name);
    // Without this check, an acceptance would be stored under an empty key and belong to no
    // account.
    if (key.empty()) return failure("no account");
    Stamp st = stamp_of(now_of(clock_));
    // Built before the lock is taken, so hashing the two documents does not hold up other writers.
    json fresh = {{"user", key},
                  {"agb", true},
                  {"privacy", true},
                  {"version", LEGAL_VERSION},
                  {"fassung", DOC_FASSUNG},
                  {"at", st.at},
                  {"epoch", st.epoch},
                  {"app", app_version_},
                  {"hwid", hwid},
                  {"sha", {{"agb", doc_digest(DOC_AGB)}, {"privacy", doc_digest(DOC_PRIVACY)}}}};
    // Covers reading, changing and writing as one step. Otherwise two accounts accepting at the
    // same time could both start from the same old file, and the later write would lose the
    // other's record. The mutex protects within this store object, not against other processes.
    std::lock_guard lock(write_mu_);
    json users = read_users();
    auto it = users.find(key);
    // Must come before the assignment below, which overwrites the old record.
    carry_history(fresh, it == users.end() ? nullptr : &*it);
    users[key] = std::move(fresh);
    // The version at the top is the one current at this write; the records of other accounts keep
    // their own, and accepted() looks at those.
    json doc = {{"version", LEGAL_VERSION}, {"users", std::move(users)}};
    if (!write_store_file(file_, doc, "legal file not writable ({}): {}")) return failure(NOT_WRITABLE);
    return json{{"ok", true}, {"version", LEGAL_VERSION}};
  } catch (const std::exception& e) {
    log::get("qzv.legal")->warn("legal file not writable ({}): {}", u8path::to_utf8(file_), e.what());
    return failure(NOT_WRITABLE);
  }
}

// ---------------------------------------------------------------------------
// UsersCache

std::shared_ptr<const json> UsersCache::get() const {
  // Returns the users object of the file, parsed again only when existence, modification time or
  // size have changed since the last look. The result is a shared constant snapshot: a caller can
  // go on reading it while another thread replaces or drops the cached one.
  Entry now;
  std::error_code ec;
  auto status = fs::status(file_, ec);
  // Only a regular file counts. A folder of that name or a failed status query is treated like a
  // missing file and gives an empty users object.
  now.exists = !ec && fs::is_regular_file(status);
  if (now.exists) {
    auto mtime = fs::last_write_time(file_, ec);
    if (!ec) now.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    auto size = fs::file_size(file_, ec);
    if (!ec) now.size = size;
  }
  {
    std::lock_guard lock(mu_);
    // For a missing file, time and size keep their initial values on both sides, so the absence is
    // cached as well and the empty object is reused.
    if (kept_ && kept_->exists == now.exists && kept_->mtime_ns == now.mtime_ns && kept_->size == now.size)
      return kept_->users;
  }
  // Stamped before the read: a change during the read shows at the next look.
  now.users = std::make_shared<const json>(now.exists ? users_of(read_json_file(file_)) : json::object());
  // The mutex was released while the file was parsed, so a slow disk does not block other readers.
  // Two threads may then parse the same state at once; the later one's entry stays.
  std::lock_guard lock(mu_);
  kept_ = now;
  return now.users;
}

// Forces the next get() to read the file. Snapshots already handed out stay valid for those who
// hold them.
void UsersCache::drop() {
  std::lock_guard lock(mu_);
  kept_.reset();
}

// ---------------------------------------------------------------------------
// TvConsentStore

TvConsentStore::TvConsentStore(fs::path data_dir, std::string app_version, ClockFn clock)
    : app_version_(std::move(app_version)), clock_(std::move(clock)), cache_(data_dir / TV_CONSENT_FILE) {}

std::optional<json> TvConsentStore::record_for(std::string_view name) const {
  try {
    auto users = cache_.get();
    // users holds the snapshot until the record has been copied into the result, so no reference
    // into the cache leaves this method.
    auto it = users->find(user_key::user_key(name));
    if (it == users->end() || !it->is_object()) return std::nullopt;
    return *it;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Needs four things at once: a JSON true, the current version, a stored digest and its equality
// with the digest of today's text. A record lacking textSha is therefore no grant.
bool TvConsentStore::granted(std::string_view name) const {
  auto rec = record_for(name);
  if (!rec) return false;
  const std::string* v = str_field(*rec, "version");
  const std::string* sha = str_field(*rec, "textSha");
  return true_field(*rec, "granted") && v && *v == TV_CONSENT_VERSION && sha && *sha == tv_text_digest();
}

json TvConsentStore::info(std::string_view name) const {
  bool ok = granted(name);
  std::string at;
  // The time is given only for a valid grant; after a withdrawal or a change of text at stays
  // empty. The record is fetched a second time and checked again, since the file may have changed
  // in between.
  if (ok) {
    if (auto rec = record_for(name))
      if (const std::string* a = str_field(*rec, "at")) at = *a;
  }
  json text = json::array();
  for (std::string_view p : TV_CONSENT_TEXT) text.push_back(p);
  return json{{"granted", ok},
              {"at", at},
              {"version", TV_CONSENT_VERSION},
              {"recipient", TV_CONSENT_RECIPIENT},
              {"title", TV_CONSENT_TITLE},
              {"text", std::move(text)},
              {"statement", TV_CONSENT_STATEMENT}};
}

// Stores a yes or a no. A withdrawal does not delete anything: it becomes the current record with
// granted false, and the earlier grant moves into the history with its time and text digest.
json TvConsentStore::set(std::string_view name, bool granted, std::string_view hwid) {
  try {
    std::string key = user_key::user_key(name);
    Stamp st = stamp_of(now_of(clock_));
    json fresh = {{"user", key},          {"granted", granted}, {"version", TV_CONSENT_VERSION},
                  {"at", st.at},          {"epoch", st.epoch},  {"app", app_version_},
                  {"hwid", hwid},         {"textSha", tv_text_digest()}};
    std::lock_guard lock(write_mu_);
    // Reads the file directly and not through the cache, because a changeable and current copy is
    // needed as the basis for the rewrite.
    json users = users_of(read_json_file(cache_.file()));
    auto it = users.find(key);
    carry_history(fresh, it == users.end() ? nullptr : &*it);
    users[key] = std::move(fresh);
    json doc = {{"version", TV_CONSENT_VERSION}, {"users", std::move(users)}};
    if (!write_store_file(cache_.file(), doc, "consent file not writable ({}): {}")) return failure(NOT_WRITABLE);
    // Time and size alone may miss this write if it falls into the same tick of the file clock and
    // leaves the length unchanged. Dropping the entry makes the new answer count at the next
    // query.
    cache_.drop();
    return json{{"ok", true}, {"granted", granted}};
  } catch (const std::exception& e) {
    log::get("qzv.legal")->warn("consent file not writable ({}): {}", u8path::to_utf8(cache_.file()), e.what());
    return failure(NOT_WRITABLE);
  }
}

// ---------------------------------------------------------------------------
// FeedConsentStore

FeedConsentStore::FeedConsentStore(fs::path data_dir, std::string app_version, ClockFn clock)
    : app_version_(std::move(app_version)), clock_(std::move(clock)), cache_(data_dir / FEED_CONSENT_FILE) {}

std::optional<json> FeedConsentStore::record_for(std::string_view service, std::string_view name) const {
  // Stands before the try block, so that an unknown service throws instead of looking like an
  // account without an answer.
  const FeedServiceText& f = feed_service(service);
  try {
    auto users = cache_.get();
    // The file has one level more than the other two: users, then the account key, then the
    // service key, then the record. An account that has answered for one service only has no entry
    // for the rest.
    auto it = users->find(user_key::user_key(name));
    if (it == users->end() || !it->is_object()) return std::nullopt;
    auto rec = it->find(std::string(f.key));
    if (rec == it->end() || !rec->is_object()) return std::nullopt;
    return *rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Three results: nullopt when the question is open, false after a refusal or withdrawal, true
// after a grant. An answer to an older version counts as open, so the question can be put again;
// the stored textSha is not compared here.
std::optional<bool> FeedConsentStore::answer(std::string_view service, std::string_view name) const {
  const FeedServiceText& f = feed_service(service);
  auto rec = record_for(service, name);
  if (!rec) return std::nullopt;
  const std::string* v = str_field(*rec, "version");
  if (!v || *v != f.version) return std::nullopt;
  return true_field(*rec, "granted");
}

bool FeedConsentStore::granted(std::string_view service, std::string_view name) const {
  // Compares with an optional holding true. Testing the optional itself would only ask whether
  // there is an answer and would take a refusal for a grant.
  return answer(service, name) == std::optional<bool>(true);
}

json FeedConsentStore::info(std::string_view service, std::string_view name) const {
  const FeedServiceText& f = feed_service(service);
  auto ans = answer(service, name);
  std::string at;
  // Unlike in TvConsentStore::info(), the time is also given for a refusal, as answered and
  // granted are reported separately.
  if (ans) {
    if (auto rec = record_for(service, name))
      if (const std::string* a = str_field(*rec, "at")) at = *a;
  }
  json hosts = json::array();
  for (std::string_view h : f.hosts) hosts.push_back(h);
  json text = json::array();
  for (std::string_view p : f.text) text.push_back(p);
  return json{{"service", f.key},   {"granted", ans == std::optional<bool>(true)},
              {"answered", ans.has_value()},
              {"at", at},           {"version", f.version},
              {"recipient", f.recipient},
              {"hosts", std::move(hosts)},
              {"title", f.title},   {"text", std::move(text)},
              {"statement", f.statement}};
}

// Stores the answer for one service and leaves the account's answers for the others as they are.
// The result also carries was, the state before this call, so the caller can tell a real change
// from a repeated answer.
json FeedConsentStore::set(std::string_view service, std::string_view name, bool granted, std::string_view hwid) {
  const FeedServiceText& f = feed_service(service);
  try {
    std::string key = user_key::user_key(name);
    std::string skey(f.key);
    Stamp st = stamp_of(now_of(clock_));
    json fresh = {{"user", key},     {"service", skey},    {"granted", granted},
                  {"version", f.version},
                  {"at", st.at},     {"epoch", st.epoch},  {"app", app_version_},
                  {"hwid", hwid},    {"textSha", feed_text_digest(f.key)}};
    std::lock_guard lock(write_mu_);
    json users = users_of(read_json_file(cache_.file()));
    // Creates a null entry for a new account, which the next line turns into an object. A damaged
    // entry of another type is replaced in the same way.
    json& mine = users[key];
    if (!mine.is_object()) mine = json::object();
    const json* old = nullptr;
    if (auto it = mine.find(skey); it != mine.end() && it->is_object()) old = &*it;
    bool was = false;
    // A grant for an older version counts as not granted, in line with answer(). Withdrawing a
    // current grant gives was true and granted false; granting again after a version change gives
    // was false and granted true.
    if (old) {
      const std::string* v = str_field(*old, "version");
      was = true_field(*old, "granted") && v && *v == f.version;
    }
    // old points to the very slot that the next line overwrites, so the history has to be taken
    // over first.
    carry_history(fresh, old);
    mine[skey] = std::move(fresh);
    // No common version at the top, because each service has its own, kept in its record.
    json doc = {{"users", std::move(users)}};
    if (!write_store_file(cache_.file(), doc, "consent file not writable ({}): {}")) return failure(NOT_WRITABLE);
    cache_.drop();
    return json{{"ok", true}, {"granted", granted}, {"was", was}};
  } catch (const std::exception& e) {
    log::get("qzv.legal")->warn("consent file not writable ({}): {}", u8path::to_utf8(cache_.file()), e.what());
    return failure(NOT_WRITABLE);
  }
}

}  // namespace qzv::legal
