// Unit tests of the ini reader: every keyword test with its quirks, the
// line lists and their limit, the debug lines and how the logging setting
// governs them, line ends, over-long lines and the missing file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_internal.h"
#include "driver/driver.h"
#include "fixtures.h"
#include "form/form_internal.h"
#include "support/support.h"

using namespace std::string_literals;

namespace {

using Lines = std::vector<std::string>;

std::string origin_text(const WebOrigin& origin) {
  return std::string(origin.scheme) + "|" + origin.host + "|" + std::to_string(origin.port);
}

std::string text_setting(const char* name, const char* value) { return std::string(name) + "={" + value + "}"; }

// Everything that differs from the defaults of process start, one item per
// setting or list entry, in a fixed order.
Lines configuration_changes() {
  Lines changes;
  const struct {
    const char* name;
    const char* value;
  } texts[] = {{"smtp", configuration.smtp},
               {"logging", configuration.logging},
               {"sendall", configuration.sendall},
               {"success_html_page", configuration.success_html_page},
               {"failure_html_page", configuration.failure_html_page},
               {"charset", configuration.charset},
               {"success_redirect", configuration.success_redirect},
               {"failure_redirect", configuration.failure_redirect}};
  for (const auto& text : texts)
    if (text.value != nullptr) changes.push_back(text_setting(text.name, text.value));
  if (configuration.remove_empty_variables) changes.push_back("remove_empty_variables");
  if (configuration.no_padding) changes.push_back("no_padding");
  if (configuration.add_headerline_colon) changes.push_back("add_headerline_colon");
  if (configuration.use_helo) changes.push_back("use_helo");
  if (!configuration.add_orlund_link) changes.push_back("no add_orlund_link");
  if (std::strcmp(configuration.email_line_end, "\n") != 0) changes.push_back("email_line_end=CRLF");
  if (configuration.smtp_timeout != SMTP_TIMEOUT_DEFAULT)
    changes.push_back("smtp_timeout=" + std::to_string(configuration.smtp_timeout));
  if (configuration.add_date_and_message_id) changes.push_back("add_date_and_message_id");
  for (int i = 0; i < header_line_list.count; i++)
    changes.push_back(std::string("header(") + header_line_list.entries[i].label + "|" +
                      header_line_list.entries[i].content + ")");
  for (int i = 0; i < body_line_list.count; i++)
    changes.push_back(std::string("body(") + body_line_list.entries[i].label + "|" +
                      body_line_list.entries[i].content + ")");
  for (int i = 0; i < allowed_recipient_list.count; i++)
    changes.push_back(std::string("allowed(") + allowed_recipient_list.entries[i] + ")");
  if (configuration.rate_limit_count != 0)
    changes.push_back("rate_limit=" + std::to_string(configuration.rate_limit_count) + "/" +
                      std::to_string(configuration.rate_limit_seconds));
  for (int i = 0; i < honeypot_field_list.count; i++)
    changes.push_back("honeypot(" + std::string(honeypot_field_list.entries[i]) + ")");
  for (int i = 0; i < required_field_list.count; i++)
    changes.push_back("required(" + std::string(required_field_list.entries[i]) + ")");
  for (int i = 0; i < allowed_origin_list.count; i++)
    changes.push_back("origin(" + origin_text(allowed_origin_list.entries[i]) + ")");
  return changes;
}

void decode_form(const char* body) {
  std::vector<char> copy(body, body + std::strlen(body) + 1);
  decode_form_body(copy.data());
}

std::string used_line(const std::string& line) { return "line used from ini file {" + line + "}"; }

using ConfigTest = QuilletTest;

// ---- the keyword tests, one line at a time ----

TEST_F(ConfigTest, EachKeywordLine) {
  struct Row {
    std::string line;
    Lines changes;
    bool counted;  // the "line used" debug line is written
  } rows[] = {
      // 1: no_padding takes no value.
      {"no_padding", {"no_padding"}, true},
      {"no_padding false", {"no_padding"}, true},
      {"no_paddingXYZ", {"no_padding"}, true},
      {"no_paddin", {}, false},
      {"NO_PADDING", {}, false},
      {" no_padding", {}, false},
      {"\tno_padding", {}, false},
      // 2
      {"add_headerline_colon", {"add_headerline_colon"}, true},
      {"add_headerline_colon no", {"add_headerline_colon"}, true},
      {"add_headerline_colo", {}, false},
      // 3: only exactly "false" after one space.
      {"add_orlund_link false", {"no add_orlund_link"}, true},
      {"add_orlund_link False", {}, false},
      {"add_orlund_link true", {}, false},
      {"add_orlund_link false ", {}, false},
      {"add_orlund_link  false", {}, false},
      {"add_orlund_link", {}, false},
      {"add_orlund_linkfalse", {}, false},
      // 4: four characters decide, and the line always counts.
      {"hello_method HELO", {"use_helo"}, true},
      {"hello_method HELOX", {"use_helo"}, true},
      {"hello_method helo", {}, true},
      {"hello_method EHLO", {}, true},
      {"hello_method HEL", {}, true},
      {"hello_method ", {}, true},
      {"hello_method  HELO", {}, true},
      {"hello_method", {}, false},
      // 5: the first 21 characters of the setting's name.
      {"remove_empty_variable", {"remove_empty_variables"}, true},
      {"remove_empty_variables", {"remove_empty_variables"}, true},
      {"remove_empty_variabl", {}, false},
      // 6: the exact rest after one space.
      {"smtp relay", {"smtp={relay}"}, true},
      {"smtp  relay", {"smtp={ relay}"}, true},
      {"smtp relay:2525 ", {"smtp={relay:2525 }"}, true},
      {"smtp ", {"smtp={}"}, true},
      {"smtp", {}, false},
      {"SMTP relay", {}, false},
      {" smtp relay", {}, false},
      {"smtp\trelay", {}, false},
      // 7: debug lines stop at once, this line's own included.
      {"logging errors", {"logging={errors}"}, false},
      {"logging debug", {"logging={debug}"}, true},
      {"logging DEBUGGING", {"logging={DEBUGGING}"}, true},
      {"logging ", {"logging={}"}, false},
      // 8: the ninth character is never looked at.
      {"email_CR=LFCR", {"email_line_end=CRLF"}, true},
      {"email_CR LFCR", {"email_line_end=CRLF"}, true},
      {"email_CRxLFCRxx", {"email_line_end=CRLF"}, true},
      {"email_CR=CR", {}, true},
      {"email_CR=CRLF", {}, true},
      {"email_CR=lfcr", {}, false},
      {"email_CR=LF", {}, false},
      {"email_CRLFCR", {}, false},
      {"email_CR=", {}, false},
      {"email_CR", {}, false},
      {"email_cr=LFCR", {}, false},
      // 9-11
      {"sendall true", {"sendall={true}"}, true},
      {"sendall ", {"sendall={}"}, true},
      {"success_html_page /html/success.html", {"success_html_page={/html/success.html}"}, true},
      {"failure_html_page failure.html", {"failure_html_page={failure.html}"}, true},
      {"success_html_page", {}, false},
      // 12-15: the form holds Name:=Joe and From:=jo@b.c.
      {"headerline Subject: Form Submission Data", {"header(Subject: Form Submission Data|)"}, true},
      {"headerline ", {"header(|)"}, true},
      {"headerline", {}, false},
      {"use_submitted_variable_for_headerline From:", {"header(From:|jo@b.c)"}, true},
      {"use_submitted_variable_for_headerline Status:", {"header(Status:|)"}, true},
      {"bodycontent_line Here are the details:", {"body(Here are the details:|)"}, true},
      {"use_submitted_variable_for_bodycontent Name:", {"body(Name:|Joe)"}, true},
      {"use_submitted_variable_for_bodycontent Name", {"body(Name|)"}, true},
      {"use_submitted_variable_for_bodycontent Name: ", {"body(Name: |)"}, true},
      {"use_submitted_variable_for_bodycontent ", {"body(|unnamed)"}, true},
      // smtp_timeout: whole seconds as plain digits, 1 to 3600.
      {"smtp_timeout 5", {"smtp_timeout=5"}, true},
      {"smtp_timeout 1", {"smtp_timeout=1"}, true},
      {"smtp_timeout 3600", {"smtp_timeout=3600"}, true},
      {"smtp_timeout 0005", {"smtp_timeout=5"}, true},
      {"smtp_timeout 0", {}, false},
      {"smtp_timeout 3601", {}, false},
      {"smtp_timeout 99999999999999999999", {}, false},
      {"smtp_timeout -5", {}, false},
      {"smtp_timeout +5", {}, false},
      {"smtp_timeout 5x", {}, false},
      {"smtp_timeout 5 ", {}, false},
      {"smtp_timeout  5", {}, false},
      {"smtp_timeout 2.5", {}, false},
      {"smtp_timeout ", {}, false},
      {"smtp_timeout", {}, false},
      // A flag line; a charset name of 1 to 40 letters, digits and '-'.
      {"add_date_and_message_id", {"add_date_and_message_id"}, true},
      {"charset UTF-8", {"charset={UTF-8}"}, true},
      {"charset iso-8859-15", {"charset={iso-8859-15}"}, true},
      {"charset x", {"charset={x}"}, true},
      {"charset " + std::string(40, 'A'), {"charset={" + std::string(40, 'A') + "}"}, true},
      {"charset " + std::string(41, 'A'), {}, false},
      {"charset UTF 8", {}, false},
      {"charset \"UTF-8\"", {}, false},
      {"charset UTF-8;", {}, false},
      {"charset UTF_8", {}, false},
      {"charset \xC3\xBC", {}, false},
      {"charset ", {}, false},
      {"charset", {}, false},
      // Comments and blank lines.
      {"", {}, false},
      {"# smtp relay", {}, false},
      {"[section]", {}, false},
  };
  for (const Row& row : rows) {
    reset_all_subsystems();
    std::remove(log_file_path);
    decode_form("Name:=Joe&From:=jo%40b.c&=unnamed");
    handle_ini_line(row.line.c_str());
    EXPECT_EQ(configuration_changes(), row.changes) << row.line;
    Lines messages = log_messages();
    bool counted = !messages.empty() && messages.back() == used_line(row.line);
    EXPECT_EQ(counted, row.counted) << row.line;
    // An ignored charset line says so.
    bool refused = row.line.rfind("charset ", 0) == 0 && !row.counted;
    EXPECT_EQ(messages == Lines{"charset line ignored, not a charset name {" + row.line + "}"}, refused) << row.line;
  }
}

TEST_F(ConfigTest, HeaderAndBodyLinesLogTheirEntryBeforeTheLineUsed) {
  decode_form("Name:=Joe");
  handle_ini_line("headerline Subject: Form Submission Data");
  handle_ini_line("use_submitted_variable_for_bodycontent Name:");
  handle_ini_line("use_submitted_variable_for_headerline Missing:");
  EXPECT_EQ(log_messages(), (Lines{
                                "add_header_line(Subject: Form Submission Data,)",
                                used_line("headerline Subject: Form Submission Data"),
                                "add_body_variable(Name:,Joe}",
                                used_line("use_submitted_variable_for_bodycontent Name:"),
                                "add_header_line(Missing:,)",
                                used_line("use_submitted_variable_for_headerline Missing:"),
                            }));
}

TEST_F(ConfigTest, LaterLinesReplaceTextsAndDecideAgain) {
  const char* lines[] = {"smtp a",          "smtp b",           "hello_method HELO", "hello_method EHLO",
                         "email_CR=LFCR",   "email_CR=CR",      "no_padding",        "no_padding false",
                         "smtp_timeout 10", "smtp_timeout 0",   "sendall true",      "sendall false"};
  for (const char* line : lines) handle_ini_line(line);
  EXPECT_EQ(configuration_changes(), (Lines{"smtp={b}", "sendall={false}", "no_padding", "smtp_timeout=10"}));
}

TEST_F(ConfigTest, AppendKeepsCopiesInOrder) {
  std::string label = "To:";
  std::string content = "a@b.c";
  EXPECT_EQ(add_header_line(label.c_str(), content.c_str(), "ini"), 1);
  label = "xx";
  content = "yy";
  EXPECT_EQ(add_header_line(label.c_str(), content.c_str(), "ini"), 1);
  EXPECT_EQ(add_body_variable("b", "", "ini"), 1);
  EXPECT_EQ(add_header_line(nullptr, "x", "ini"), 0);
  EXPECT_EQ(add_body_variable("x", nullptr, "ini"), 0);
  EXPECT_EQ(configuration_changes(), (Lines{"header(To:|a@b.c)", "header(xx|yy)", "body(b|)"}));
  EXPECT_EQ(log_messages(), (Lines{"add_header_line(To:,a@b.c)", "add_header_line(xx,yy)", "add_body_variable(b,}",
                                   "add_header_line((null),x)", "add_body_variable(x,(null)}"}));
}

TEST_F(ConfigTest, TheThousandAndFirstLineOfAListIsDroppedAndLogged) {
  struct Row {
    const char* keyword;
    const LineList* list;
    const char* error;
  } rows[] = {
      {"headerline ", &header_line_list, "too many header lines in ini file, line dropped {"},
      {"use_submitted_variable_for_headerline ", &header_line_list,
       "too many header lines in ini file, line dropped {"},
      {"bodycontent_line ", &body_line_list, "too many body lines in ini file, line dropped {"},
      {"use_submitted_variable_for_bodycontent ", &body_line_list,
       "too many body lines in ini file, line dropped {"},
  };
  for (const Row& row : rows) {
    reset_all_subsystems();
    std::remove(log_file_path);
    std::string ini;
    for (int i = 1; i <= MAX_LINE_ENTRIES + 2; i++) ini += std::string(row.keyword) + "L" + std::to_string(i) + "\n";
    write_ini(ini);
    load_ini_file();
    ASSERT_EQ(row.list->count, MAX_LINE_ENTRIES) << row.keyword;
    EXPECT_STREQ(row.list->entries[MAX_LINE_ENTRIES - 1].label, "L1000") << row.keyword;
    Lines messages = log_messages();
    // Each dropped line: its entry's debug line, then the error, and no "line used".
    for (int dropped = MAX_LINE_ENTRIES + 1; dropped <= MAX_LINE_ENTRIES + 2; dropped++) {
      std::string line = std::string(row.keyword) + "L" + std::to_string(dropped);
      std::size_t at = messages.size() - 2 * static_cast<std::size_t>(MAX_LINE_ENTRIES + 3 - dropped);
      EXPECT_EQ(messages[at + 1], row.error + line + "}") << row.keyword;
    }
    EXPECT_EQ(messages[messages.size() - 5], used_line(std::string(row.keyword) + "L1000"));
  }
}

TEST_F(ConfigTest, ADroppedLineStillShowsWhenDebugLinesAreOff) {
  std::string ini = "logging errors\n";
  for (int i = 1; i <= MAX_LINE_ENTRIES + 1; i++) ini += "bodycontent_line " + std::to_string(i) + "\n";
  write_ini(ini);
  load_ini_file();
  EXPECT_EQ(log_messages(), (Lines{"too many body lines in ini file, line dropped {bodycontent_line 1001}"}));
}

// ---- the logging line governs the load's own debug lines ----

TEST_F(ConfigTest, LoggingLineGovernsTheDebugLinesFromItsOwnLineOn) {
  write_ini(
      "smtp relay\n"
      "headerline To: a@b.c\n"
      "logging errors\n"
      "headerline Subject: x\n"
      "sendall true\n"
      "logging debug\n"
      "bodycontent_line y\n");
  load_ini_file();
  EXPECT_EQ(log_messages(), (Lines{
                                used_line("smtp relay"),
                                "add_header_line(To: a@b.c,)",
                                used_line("headerline To: a@b.c"),
                                used_line("logging debug"),
                                "add_body_variable(y,}",
                                used_line("bodycontent_line y"),
                            }));
  EXPECT_EQ(configuration_changes(),
            (Lines{"smtp={relay}", "logging={debug}", "sendall={true}", "header(To: a@b.c|)", "header(Subject: x|)",
                   "body(y|)"}));
}

// ---- the file ----

TEST_F(ConfigTest, EmptyFileGivesTheDefaults) {
  write_ini("");
  load_ini_file();
  EXPECT_EQ(configuration_changes(), Lines{});
  EXPECT_EQ(log_messages(), Lines{});
}

TEST_F(ConfigTest, LineEndsMakeNoDifference) {
  const char* lf = "smtp relay\nheaderline Subject: x\nemail_CR=LFCR\nsendall true";
  const char* crlf = "smtp relay\r\nheaderline Subject: x\r\nemail_CR=LFCR\r\nsendall true\r\n";
  write_ini(lf);
  load_ini_file();
  Lines from_lf = configuration_changes();
  Lines log_lf = log_messages();
  reset_all_subsystems();
  std::remove(log_file_path);
  write_ini(crlf);
  load_ini_file();
  EXPECT_EQ(configuration_changes(), from_lf);
  EXPECT_EQ(log_messages(), log_lf);
  EXPECT_EQ(from_lf, (Lines{"smtp={relay}", "sendall={true}", "email_line_end=CRLF", "header(Subject: x|)"}));
}

TEST_F(ConfigTest, ACarriageReturnInsideALineEndsIt) {
  write_ini("smtp relay\rheaderline To: a@b.c\nsendall tr\0ue\n"s);
  load_ini_file();
  EXPECT_EQ(configuration_changes(), (Lines{"smtp={relay}", "sendall={tr}"}));
}

TEST_F(ConfigTest, AnOverLongLineArrivesInPieces) {
  // The first piece is exactly INI_LINE_SIZE - 1 characters; the rest of the
  // line is handled as a line of its own.
  std::string first = "headerline " + std::string(INI_LINE_SIZE - 1 - 11, 'h');
  ASSERT_EQ(first.size(), static_cast<std::size_t>(INI_LINE_SIZE - 1));
  write_ini(first + "smtp relay\n" + "sendall true\n");
  load_ini_file();
  ASSERT_EQ(header_line_list.count, 1);
  EXPECT_EQ(std::strlen(header_line_list.entries[0].label), first.size() - 11);
  EXPECT_STREQ(configuration.smtp, "relay");
  EXPECT_STREQ(configuration.sendall, "true");
}

TEST_F(ConfigTest, ALineOfExactlyTheReadSizeIsOneLine) {
  // INI_LINE_SIZE - 1 characters: the line end arrives as an empty piece.
  std::string line = "smtp " + std::string(INI_LINE_SIZE - 1 - 5, 's');
  write_ini(line + "\nsendall yes\n");
  load_ini_file();
  EXPECT_EQ(std::strlen(configuration.smtp), line.size() - 5);
  EXPECT_STREQ(configuration.sendall, "yes");
}

TEST_F(ConfigTest, ReadIniLineGivesLinesThenNull) {
  std::string path = scratch_path("lines.ini");
  write_whole_file(path, "one\r\n\ntwo" + std::string(INI_LINE_SIZE, 'x'));
  std::FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  Lines lines;
  char* line = nullptr;
  while ((line = read_ini_line(file)) != nullptr) lines.push_back(line);
  EXPECT_EQ(read_ini_line(file), nullptr) << "the end stays the end";
  std::fclose(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "one\r\n");
  EXPECT_EQ(lines[1], "\n");
  EXPECT_EQ(lines[2], "two" + std::string(INI_LINE_SIZE - 1 - 3, 'x'));
  EXPECT_EQ(lines[3], std::string(4, 'x'));
}

TEST_F(ConfigTest, CutLineEnd) {
  struct Row {
    const char* line;
    const char* expected;
  } rows[] = {{"abc\r\n", "abc"}, {"abc\n", "abc"},   {"abc", "abc"},     {"a\rb\nc", "a"},
              {"a\nb\rc", "a"},   {"\r\n", ""},       {"\n\r", ""},        {"", ""},
              {"a b \n", "a b "}, {"x\r\r\n", "x"}};
  for (const Row& row : rows) {
    std::vector<char> line(row.line, row.line + std::strlen(row.line) + 1);
    cut_line_end(line.data());
    EXPECT_STREQ(line.data(), row.expected) << row.line;
  }
}

TEST_F(ConfigTest, AMissingIniFileEndsWithTheFatalPage) {
  std::remove(ini_file_path);
  EXPECT_EXIT(load_ini_file(), ::testing::ExitedWithCode(EXIT_FATAL_PAGE), "");
  EXPECT_EQ(log_messages(), (Lines{"The ini file could not be opened.", "ended"}));
}

// ---- allowed_recipient ----

TEST_F(ConfigTest, AllowedRecipientTakesOneAddressOrOneDomain) {
  struct Row {
    const char* line;
    Lines changes;  // "allowed(...)" entries; none for an ignored value
  } rows[] = {
      {"allowed_recipient owner@example.com", {"allowed(owner@example.com)"}},
      {"allowed_recipient @example.com", {"allowed(@example.com)"}},
      {"allowed_recipient a@b", {"allowed(a@b)"}},
      // Ignored: not exactly one address or '@' and a domain.
      {"allowed_recipient nobody", {}},
      {"allowed_recipient @", {}},
      {"allowed_recipient ", {}},
      {"allowed_recipient a@", {}},
      {"allowed_recipient @@example.com", {}},
      {"allowed_recipient a@b@c", {}},
      {"allowed_recipient  a@b.c", {}},
      {"allowed_recipient a@b.c ", {}},
      {"allowed_recipient a@b.c, d@e.f", {}},
      {"allowed_recipient Owner <owner@example.com>", {}},
      {"allowed_recipient a@b+c.d", {}},
      {"allowed_recipient example.com", {}},
      {"allowed_recipient *@example.com", {"allowed(*@example.com)"}},  // '*' is an atom character, no pattern
  };
  for (const Row& row : rows) {
    reset_all_subsystems();
    std::remove(log_file_path);
    handle_ini_line(row.line);
    EXPECT_EQ(configuration_changes(), row.changes) << row.line;
    Lines expected_log = row.changes.empty()
                             ? Lines{"allowed_recipient line ignored, not one address or @domain {" +
                                     std::string(row.line) + "}"}
                             : Lines{used_line(row.line)};
    EXPECT_EQ(log_messages(), expected_log) << row.line;
  }
}

TEST_F(ConfigTest, AllowedRecipientLinesAddUpAndAreReleased) {
  std::string ini;
  Lines expected;
  for (int i = 0; i < 3 * TEXT_LIST_FIRST_ROOM + 1; i++) {
    std::string value = "r" + std::to_string(i) + "@example.com";
    ini += "allowed_recipient " + value + "\nallowed_recipient nobody\n";
    expected.push_back("allowed(" + value + ")");
  }
  write_ini(ini);
  load_ini_file();
  EXPECT_EQ(configuration_changes(), expected);
  config_reset();
  EXPECT_EQ(allowed_recipient_list.count, 0);
  EXPECT_EQ(allowed_recipient_list.entries, nullptr);
}

TEST_F(ConfigTest, RecipientAllowedByAddressOrDomain) {
  struct Row {
    std::vector<const char*> lines;
    const char* address;
    bool allowed;
  } rows[] = {
      // No valid line: every recipient, as without the setting.
      {{}, "victim@target.example", true},
      {{"allowed_recipient nobody", "allowed_recipient @"}, "victim@target.example", true},
      // Exact addresses, ignoring ASCII case.
      {{"allowed_recipient sales@example.com"}, "sales@example.com", true},
      {{"allowed_recipient sales@example.com"}, "SALES@Example.Com", true},
      {{"allowed_recipient sales@example.com"}, "victim@target.example", false},
      {{"allowed_recipient sales@example.com"}, "xsales@example.com", false},
      {{"allowed_recipient sales@example.com"}, "sales@example.com.evil.test", false},
      {{"allowed_recipient sales@example.com", "allowed_recipient nobody"}, "victim@target.example", false},
      // Domains: the whole domain after the address's own '@'.
      {{"allowed_recipient @example.com"}, "anyone@example.com", true},
      {{"allowed_recipient @example.com"}, "Any.One+tag@EXAMPLE.COM", true},
      {{"allowed_recipient @example.com"}, "a@sub.example.com", false},
      {{"allowed_recipient @example.com"}, "a@example.com.evil.test", false},
      {{"allowed_recipient @example.com"}, "a@example.com.", false},
      {{"allowed_recipient @example.com"}, "example.com@evil.test", false},
      // Local parts that route on to another host never match a domain.
      {{"allowed_recipient @example.com"}, "victim%target.example@example.com", false},
      {{"allowed_recipient @example.com"}, "target.example!victim@example.com", false},
      {{"allowed_recipient victim%target.example@example.com"}, "victim%target.example@example.com", true},
      // Several lines: any one of them.
      {{"allowed_recipient a@one.test", "allowed_recipient @two.test"}, "b@two.test", true},
      {{"allowed_recipient a@one.test", "allowed_recipient @two.test"}, "b@one.test", false},
  };
  for (const Row& row : rows) {
    reset_all_subsystems();
    for (const char* line : row.lines) handle_ini_line(line);
    EXPECT_EQ(recipient_allowed(row.address), row.allowed)
        << row.address << " with " << (row.lines.empty() ? "no line" : row.lines[0]);
  }
}

// ---- the lines against bots, and the redirects ----

TEST_F(ConfigTest, BotDefenceAndRedirectLines) {
  struct Row {
    const char* line;
    Lines changes;      // none: the line is ignored
    const char* error;  // the start of its LOG_ERROR line, or null
  } rows[] = {
      {"honeypot_field website", {"honeypot(website)"}, nullptr},
      {"honeypot_field ", {}, nullptr},
      {"required_field Name:", {"required(Name:)"}, nullptr},
      {"required_field  two words ", {"required( two words )"}, nullptr},  // a name is taken as written
      {"required_field", {}, nullptr},
      {"rate_limit 5 3600", {"rate_limit=5/3600"}, nullptr},
      {"rate_limit 100000 31536000", {"rate_limit=100000/31536000"}, nullptr},
      {"rate_limit 0 60", {}, "rate_limit line ignored"},
      {"rate_limit 5", {}, "rate_limit line ignored"},
      {"rate_limit -1 x", {}, "rate_limit line ignored"},
      {"rate_limit 5 0", {}, "rate_limit line ignored"},
      {"rate_limit 5  60", {}, "rate_limit line ignored"},
      {"rate_limit 5 60 ", {}, "rate_limit line ignored"},
      {"rate_limit 100001 60", {}, "rate_limit line ignored"},
      {"rate_limit 5 31536001", {}, "rate_limit line ignored"},
      {"rate_limit 99999999999 60", {}, "rate_limit line ignored"},
      {"success_redirect https://www.example.com/thanks.html",
       {"success_redirect={https://www.example.com/thanks.html}"},
       nullptr},
      {"failure_redirect HTTP://Example.COM/sorry?x=1&y=2", {"failure_redirect={HTTP://Example.COM/sorry?x=1&y=2}"},
       nullptr},
      {"success_redirect javascript:alert(1)", {}, "success_redirect line ignored"},
      {"success_redirect /thanks.html", {}, "success_redirect line ignored"},
      {"success_redirect //evil.test/", {}, "success_redirect line ignored"},
      {"success_redirect https:///evil.test", {}, "success_redirect line ignored"},
      {"success_redirect https:\\evil.test", {}, "success_redirect line ignored"},
      {"success_redirect https://", {}, "success_redirect line ignored"},
      {"success_redirect ftp://example.com/", {}, "success_redirect line ignored"},
      {"success_redirect https://example.com/a b", {}, "success_redirect line ignored"},
      {"success_redirect https://example.com/\tx", {}, "success_redirect line ignored"},
      {"success_redirect https://example.com/\x7f", {}, "success_redirect line ignored"},
      {"success_redirect https://ex\xc3\xa4mple.com/", {}, "success_redirect line ignored"},
      {"allowed_origin https://www.example.com", {"origin(https|www.example.com|443)"}, nullptr},
      {"allowed_origin HTTPS://WWW.Example.COM/", {"origin(https|www.example.com|443)"}, nullptr},
      {"allowed_origin http://127.0.0.1:8080", {"origin(http|127.0.0.1|8080)"}, nullptr},
      {"allowed_origin null", {}, "allowed_origin line ignored"},
      {"allowed_origin https://www.example.com/form.html", {}, "allowed_origin line ignored"},
      {"allowed_origin www.example.com", {}, "allowed_origin line ignored"},
      {"allowed_origin *", {}, "allowed_origin line ignored"},
  };
  for (const Row& row : rows) {
    reset_all_subsystems();
    std::remove(log_file_path);
    handle_ini_line(row.line);
    EXPECT_EQ(configuration_changes(), row.changes) << row.line;
    Lines log = log_messages();
    if (row.error != nullptr) {
      ASSERT_EQ(log.size(), 1u) << row.line;
      EXPECT_EQ(log[0].rfind(row.error, 0), 0u) << log[0];
      EXPECT_NE(log[0].find(std::string("{") + row.line + "}"), std::string::npos) << log[0];
    } else {
      EXPECT_EQ(log, row.changes.empty() ? Lines{} : Lines{used_line(row.line)}) << row.line;
    }
  }
}

TEST_F(ConfigTest, FieldNameListsKeepEachNameOnceAndAtMostTheirLimit) {
  std::string ini = "required_field a\nrequired_field a\n";
  for (int i = 0; i < FIELD_NAME_LINES_MAX; i++) ini += "honeypot_field h" + std::to_string(i) + "\n";
  write_ini(ini);
  load_ini_file();
  EXPECT_EQ(required_field_list.count, 1);
  EXPECT_EQ(honeypot_field_list.count, FIELD_NAME_LINES_MAX);
  handle_ini_line("honeypot_field one-too-many");
  EXPECT_EQ(honeypot_field_list.count, FIELD_NAME_LINES_MAX);
  EXPECT_EQ(log_messages().back(),
            "too many honeypot_field lines in ini file, line dropped {honeypot_field one-too-many}");
  config_reset();
  EXPECT_EQ(honeypot_field_list.count + required_field_list.count + allowed_origin_list.count, 0);
}

// Origins as browsers send them, and as the ini file gives them.
TEST_F(ConfigTest, OriginsAreReadAsSchemeHostAndPort) {
  struct Row {
    const char* text;
    bool is_url;       // read by parse_url_origin (a Referer) rather than parse_origin
    const char* read;  // "scheme|host|port", or null when refused
  } rows[] = {
      {"https://www.example.com", false, "https|www.example.com|443"},
      {"HTTPS://WWW.EXAMPLE.COM", false, "https|www.example.com|443"},
      {"http://www.example.com", false, "http|www.example.com|80"},
      {"https://www.example.com:443", false, "https|www.example.com|443"},
      {"https://www.example.com:0443", false, "https|www.example.com|443"},
      {"https://www.example.com:", false, "https|www.example.com|443"},
      {"https://www.example.com:8443", false, "https|www.example.com|8443"},
      {"http://[::1]:8080", false, "http|[::1]|8080"},
      {"http://[2001:DB8::1]", false, "http|[2001:db8::1]|80"},
      {"app+x.y-z://host", false, "app+x.y-z|host|-1"},
      {"https://www.example.com.evil.test", false, "https|www.example.com.evil.test|443"},
      {"null", false, nullptr},
      {"", false, nullptr},
      {"https://", false, nullptr},
      {"https://www.example.com/", false, nullptr},
      {"https://www.example.com/form.html", false, nullptr},
      {"https://www.example.com:65536", false, nullptr},
      {"https://www.example.com:-1", false, nullptr},
      {"https://www.example.com:80x", false, nullptr},
      {"https://user@www.example.com", false, nullptr},
      {"https://www.example.com ", false, nullptr},
      {" https://www.example.com", false, nullptr},
      {"https://www.exa%6dple.com", false, nullptr},
      {"https://www.example.com\\@evil.test", false, nullptr},
      {"https://[]", false, nullptr},
      {"https://[::1", false, nullptr},
      {"1https://x", false, nullptr},
      {"https:/www.example.com", false, nullptr},
      {"https://www.example.com\r\nSet-Cookie: a=b", false, nullptr},
      // Referers: the path, query and fragment go; user information refuses.
      {"https://www.example.com/contact/form.html?x=1#top", true, "https|www.example.com|443"},
      {"https://www.example.com", true, "https|www.example.com|443"},
      {"https://www.example.com?x", true, "https|www.example.com|443"},
      {"https://www.example.com#x", true, "https|www.example.com|443"},
      {"http://127.0.0.1:8080/form.html", true, "http|127.0.0.1|8080"},
      {"https://www.example.com@evil.test/", true, nullptr},
      {"https://evil.test@www.example.com/", true, nullptr},
      {"https://www.example.com:443@evil.test/", true, nullptr},
      {"https://www.example.com\\@evil.test/", true, nullptr},
      {"https://www.example.com.evil.test/", true, "https|www.example.com.evil.test|443"},
      {"/form.html", true, nullptr},
      {"null", true, nullptr},
      {"about:blank", true, nullptr},
  };
  for (const Row& row : rows) {
    WebOrigin origin;
    bool read = row.is_url ? parse_url_origin(row.text, &origin) : parse_origin(row.text, false, &origin);
    EXPECT_EQ(read ? origin_text(origin) : "", row.read ? row.read : "") << row.text;
  }
}

TEST_F(ConfigTest, OriginAllowedOnlyWhenSchemeHostAndPortAllEqualOne) {
  handle_ini_line("allowed_origin https://www.example.com");
  handle_ini_line("allowed_origin http://127.0.0.1:8080");
  struct Row {
    const char* origin;
    bool allowed;
  } rows[] = {
      {"https://www.example.com", true},
      {"https://WWW.EXAMPLE.COM:443", true},
      {"http://www.example.com", false},
      {"https://www.example.com:444", false},
      {"https://example.com", false},
      {"https://www.example.com.evil.test", false},
      {"https://www.example.co", false},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", false},
      {"http://localhost:8080", false},
  };
  for (const Row& row : rows) {
    WebOrigin origin;
    ASSERT_TRUE(parse_origin(row.origin, false, &origin)) << row.origin;
    EXPECT_EQ(origin_allowed(origin), row.allowed) << row.origin;
  }
}

TEST_F(ConfigTest, TheLogSizeIsReadBeforeAnythingIsLogged) {
  write_ini("logging errors\nlog_max_size 5\nlog_max_size 7\nlog_max_size 8kb\nsmtp relay\n");
  load_log_settings();
  EXPECT_EQ(log_max_kilobytes, 7) << "the last valid line";
  EXPECT_EQ(configuration_changes(), Lines{}) << "nothing else is taken";
  EXPECT_EQ(log_text(), "");
}

TEST_F(ConfigTest, ResetReleasesEverything) {
  write_ini("smtp relay\nlogging errors\nheaderline x\nbodycontent_line y\nsmtp_timeout 9\nhello_method HELO\n");
  load_ini_file();
  config_reset();
  EXPECT_EQ(configuration_changes(), Lines{});
}

}  // namespace
