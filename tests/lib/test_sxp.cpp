// The configuration file's tokenizer and event parser, through real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib_filelex.h"
#include "lib_nvpair.h"
#include "lib_sxp.h"
#include "log_capture.h"
#include "ov_list.h"
#include "readable_name.h"
#include "test_files.h"

namespace {

// Turns the parser's callbacks into plain strings, so a whole parse can be compared with a list of
// expected events.
struct Recorder {
    std::vector<std::string> events;
    std::string failOn;  // element whose start callback returns 0
};

// Attributes are written in the order the list yields them, which need not be that of the file:
// Name followed by LogLevel is recorded as LogLevel, then Name. The list pointer may be null,
// which gives empty brackets.
int recordStart(const char* name, List* attributes, void* arg) {
    auto* recorder = static_cast<Recorder*>(arg);
    std::string event = std::string("start ") + name + " [";
    if (attributes) {
        ListElement* iter = nullptr;
        bool first = true;
        for (void* data = listGetHead(attributes, &iter); data; data = listGetNext(attributes, &iter)) {
            auto* pair = static_cast<NVPair*>(data);
            event += (first ? "" : ",") + std::string(nvpairGetName(pair)) + "=" + nvpairGetValue(pair);
            first = false;
        }
    }
    // The event is stored before the result is chosen, so an element whose callback fails is still
    // in the record.
    recorder->events.push_back(event + "]");
    return recorder->failOn == name ? 0 : 1;
}

int recordEnd(const char* name, void* arg) {
    static_cast<Recorder*>(arg)->events.push_back(std::string("end ") + name);
    return 1;
}

struct ParseResult {
    int result;
    std::vector<std::string> events;
    std::vector<std::string> log;
    int lexerError;
};

// Runs one text through a real file and returns everything the tests look at. The capture starts
// before sxpCreate so that messages from opening the file are caught too, and the results are
// copied out before the parser, capture and directory go away.
ParseResult parseText(const std::string& text, const std::string& failOn = "") {
    TempDir dir;
    std::string file = dir.write("in.xml", text);
    LogCapture capture;
    Recorder recorder;
    recorder.failOn = failOn;
    SxpParser* parser = sxpCreate(file.c_str());
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_NE(parser, nullptr);
    sxpSetStartFunc(parser, recordStart);
    sxpSetEndFunc(parser, recordEnd);
    // The parser gets a pointer to a local object, which is fine because the callbacks run during
    // sxpParse, before this function returns.
    sxpSetCallbackArg(parser, &recorder);
    int result = sxpParse(parser);
    // The lexer is reached through the parser, so its error must be read before sxpDestroy.
    int lexerError = lexGetError(sxpGetLexer(parser));
    sxpDestroy(parser);
    return {result, recorder.events, capture.lines(), lexerError};
}

struct SxpCase {
    const char* label;
    std::string input;
    int result;
    std::vector<std::string> events;  // empty: not checked
    std::string message;              // the one error message expected, empty for success
};
// GoogleTest finds this through the argument's namespace and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const SxpCase& c, std::ostream* os) { *os << c.label; }

class SxpParseTest : public ::testing::TestWithParam<SxpCase> {};

// Success requires that nothing at all was logged, failure that exactly one message was. The
// message is searched for as a part of the line, because the log adds text around it.
TEST_P(SxpParseTest, EventsResultAndMessage) {
    const SxpCase& c = GetParam();
    ParseResult r = parseText(c.input);
    EXPECT_EQ(r.result, c.result);
    if (!c.events.empty()) {
        EXPECT_EQ(r.events, c.events);
    }
    if (c.message.empty()) {
        // The streamed text is evaluated when the check fails, so front() is not called on an
        // empty log.
        EXPECT_TRUE(r.log.empty()) << r.log.front();
    } else {
        ASSERT_EQ(r.log.size(), 1u);
        EXPECT_NE(r.log[0].find(c.message), std::string::npos) << r.log[0];
    }
}

// The same message covers input that ends too early and a token that is too long; the lexer's
// error value tells the second case.
const std::string LEXER_NULL = "lib_sxp: sxpParse: File Lexer returned NULL.";

INSTANTIATE_TEST_SUITE_P(
    Cases, SxpParseTest,
    ::testing::Values(
        SxpCase{"selfClosingChildWithAttributes",
                "<Config><Log Name=\"a\" LogLevel=\"Error\"/></Config>",
                1,
                {"start Config []", "start Log [LogLevel=Error,Name=a]", "end Log", "end Config"},
                ""},
        SxpCase{"endsInsideEndTag", "<Config></Config", 0, {}, LEXER_NULL},
        SxpCase{"endsAfterEndTag", "<Config></Config>", 1, {"start Config []", "end Config"}, ""},
        SxpCase{"endTagAnyCase", "<Config></config>", 1, {}, ""},
        SxpCase{"wrongEndTag", "<Config></Other>", 0, {}, "Expected '>' token or Config; got 'Other'. line 1 of"},
        SxpCase{"commentWithSingleDashes", "<Config><!-- a - b --></Config>", 1, {}, ""},
        SxpCase{"commentWithDoubleDash",
                "<Config><!-- a -- b --></Config>",
                0,
                {},
                "lib_sxp: sxpParse: Expected comment end; got 'b'."},
        SxpCase{"unquotedValue", "<Config Name=abc></Config>", 1, {"start Config [Name=abc]", "end Config"}, ""},
        SxpCase{"missingEquals", "<Config Name></Config>", 0, {}, "lib_sxp: sxpParse: Expected '=' token; got '>'."},
        SxpCase{"selfClosingTopLevelNeedsMore", "<?xml version=\"1.0\"?><Config/>", 0, {}, LEXER_NULL},
        SxpCase{"doctypeRejected",
                "<!DOCTYPE x><Config></Config>",
                0,
                {},
                "Expected first dash of comment start; got 'DOCTYPE'."},
        SxpCase{"cdataRejected",
                "<Config><![CDATA[x]]></Config>",
                0,
                {},
                "Expected first dash of comment start; got 'CDATA'."},
        SxpCase{"textContentRejected",
                "<Config>hello</Config>",
                0,
                {},
                "lib_sxp: sxpParse: Expected '<' token; got 'hello'."},
        SxpCase{"trailingBytesNotRead", "<Config></Config> trailing <<garbage", 1, {}, ""},
        SxpCase{"endTagWithoutElement", "</>", 0, {}, "End tag without an open element"},
        SxpCase{"entitiesVerbatim", "<Config a=\"&amp;\"></Config>", 1, {"start Config [a=&amp;]", "end Config"}, ""},
        SxpCase{"singleQuotesSkipped", "<Config a='x'></Config>", 1, {"start Config [a=x]", "end Config"}, ""},
        SxpCase{"emptyEndTagClosesCurrent",
                "<Config><Uri></></Config>",
                1,
                {"start Config []", "start Uri []", "end Uri", "end Config"},
                ""},
        SxpCase{"lineFeedsCountedInsideQuotes", "<Config\n Name=\"a\nb\">\n</Other>", 0, {}, "got 'Other'. line 4 of"},
        SxpCase{"nulByteInsideQuotesEndsInput", std::string("<Config Name=\"a\0b\"></Config>", 28), 0, {}, LEXER_NULL},
        SxpCase{"nulByteBetweenTagsEndsInput", std::string("<Config>\0</Config>", 18), 0, {}, LEXER_NULL},
        SxpCase{"processingInstructionWithQuestionMarks", "<?\?x?\?><Config></Config>", 1, {}, ""}),
    ReadableName());

// 4095 characters is the longest token accepted. One more fails with the general message, so the
// lexer's error value is checked to show that the length was the cause.
TEST(SxpParse, TokenLengthLimit) {
    ParseResult accepted = parseText("<Config a=\"" + std::string(4095, 'x') + "\"></Config>");
    EXPECT_EQ(accepted.result, 1);
    ParseResult rejected = parseText("<Config a=\"" + std::string(4096, 'x') + "\"></Config>");
    EXPECT_EQ(rejected.result, 0);
    EXPECT_EQ(rejected.lexerError, 1);
    ASSERT_EQ(rejected.log.size(), 1u);
    EXPECT_NE(rejected.log[0].find(LEXER_NULL), std::string::npos);
}

TEST(SxpParse, FailingStartCallbackNamesElement) {
    ParseResult r = parseText("<Config>\n<Log Name=\"a\"/></Config>", "Log");
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_NE(r.log[0].find("lib_sxp: sxpParse: Start element returned FALSE for Log. line 2 of"), std::string::npos)
        << r.log[0];
}

TEST(SxpParse, MissingFileReported) {
    LogCapture capture;
    EXPECT_EQ(sxpCreate("/nonexistent/dir/plugin-cfg.xml"), nullptr);
    // Error 2 is ENOENT, and the count makes sure the failure is reported once.
    EXPECT_EQ(capture.count("lib_sxp: sxpCreate: Can't open '/nonexistent/dir/plugin-cfg.xml', OS Err: 2"), 1);
}

// Reads tokens from memory without a parser. The buffer has one byte more than the limit for the
// terminator, and the cast is harmless because the stream is opened for reading. The stream is
// closed here, after lexDestroy, as it belongs to the caller.
std::vector<std::string> tokens(const std::string& text, int maxLength = 64) {
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    Lexer* lexer = lexCreate(file);
    std::vector<std::string> out;
    std::vector<char> buffer(maxLength + 1);
    while (char* token = lexFile(lexer, buffer.data(), maxLength)) out.emplace_back(token);
    lexDestroy(lexer);
    std::fclose(file);
    return out;
}

// A colon may start a name, but a leading dot or underscore is dropped: ".lead _u" gives "lead"
// and "u".
TEST(LexFile, Tokens) {
    EXPECT_EQ(tokens("<a b=\"c d\"/>"), (std::vector<std::string>{"<", "a", "b", "=", "c d", "/", ">"}));
    EXPECT_EQ(tokens("<!-- ? -->"), (std::vector<std::string>{"<", "!", "-", "-", "?", "-", "-", ">"}));
    // Names run over letters, digits, '.', ':' and '_'; other bytes are skipped.
    EXPECT_EQ(tokens(":x.y_z 9a 'q' &amp; #[].lead _u"),
              (std::vector<std::string>{":x.y_z", "9a", "q", "amp", "lead", "u"}));
    // An empty quoted string is a token of its own, so the end of input has to be recognized by
    // the null result and not by an empty text.
    EXPECT_EQ(tokens("\"\""), (std::vector<std::string>{""}));
    // A quoted token that is still open at the end of input is dropped, not returned in part.
    EXPECT_EQ(tokens("a \"unterminated"), (std::vector<std::string>{"a"}));
    // The byte 0xff stops the lexer like the end of the file, so the "b" behind it is not seen.
    EXPECT_EQ(tokens("a \xff b"), (std::vector<std::string>{"a"}));
}

TEST(LexFile, LineNumbersAndLimit) {
    std::string text = "a\nb\r\n\"x\ny\"\nabcdef";
    FILE* file = fmemopen(text.data(), text.size(), "r");
    Lexer* lexer = lexCreate(file);
    // Five characters, the limit passed below, plus the terminator.
    char buffer[6];
    EXPECT_EQ(lexGetLineNumber(lexer), 1);
    ASSERT_NE(lexFile(lexer, buffer, 5), nullptr);
    ASSERT_NE(lexFile(lexer, buffer, 5), nullptr);
    // Still 2 after "b": the line feed that ends its line has not been counted yet.
    EXPECT_EQ(lexGetLineNumber(lexer), 2);
    ASSERT_NE(lexFile(lexer, buffer, 5), nullptr);
    EXPECT_STREQ(buffer, "x\ny");
    // Two more line feeds were passed, the one after "b" and the one inside the quotes, so the
    // number is that of the line where the token ends.
    EXPECT_EQ(lexGetLineNumber(lexer), 4);
    EXPECT_EQ(lexFile(lexer, buffer, 5), nullptr);  // six characters
    EXPECT_EQ(lexGetLineNumber(lexer), 5);
    EXPECT_EQ(lexGetError(lexer), 1);
    EXPECT_STREQ(lexGetErrorString(lexer), "token exceeded maximum token length");
    lexDestroy(lexer);
    std::fclose(file);
}

}  // namespace
