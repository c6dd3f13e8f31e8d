/*
 * Pulls tokens from the lexer one at a time and feeds them to a state machine that calls the start
 * and end callbacks as tags complete. The SxpParser holds what lasts between calls: file, lexer,
 * callbacks and sink. A ParseRun holds what belongs to a single parse: the state, the open
 * elements and the attributes of the tag being read. Callbacks should be set before sxpParse,
 * since an unset one counts as success. The positions of the current element and its attributes
 * are published in the parser just before a callback, so that the callback can query them.
 */
#include "lib_sxp.h"

#include <strings.h>
#include <cerrno>
#include <cstdarg>
#include <new>
#include <optional>
#include <vector>

#include "lib_filelex.h"
#include "lib_nvpair.h"
#include "ov_list.h"
#include "ov_log.h"

namespace {

// The longest token asked of the lexer; the buffer in run has one byte more for the terminating
// NUL.
constexpr int MAX_TOKEN_LENGTH = 4095;

// Each state says what has been read so far and so which tokens may follow. The tokens < a b = c >
// lead from BETWEEN_MARKUP through AFTER_OPEN, IN_START_TAG, AFTER_ATTRIBUTE_NAME, AFTER_EQUALS
// and IN_START_TAG back to BETWEEN_MARKUP.
enum State {
    BETWEEN_MARKUP = 1,
    AFTER_OPEN = 2,
    END_TAG = 3,
    IN_START_TAG = 4,
    AFTER_ATTRIBUTE_NAME = 5,
    AFTER_EQUALS = 6,
    AFTER_END_TAG_NAME = 7,
    COMMENT_BANG = 8,
    COMMENT_FIRST_DASH = 9,
    IN_COMMENT = 10,
    COMMENT_DASH = 11,
    COMMENT_DOUBLE_DASH = 12,
    IN_PI = 13,
    PI_QUESTION = 14,
};

// Case is ignored, and since end tags are matched with this too, <Server> may be closed by
// </server>.
bool tokenIs(const char* token, const char* text) { return strcasecmp(token, text) == 0; }

// The text goes through "%s" because it can quote tokens from the file; a percent sign in it must
// not be read as a format.
class LogSink final : public DiagnosticSink {
public:
    void report(const Diagnostic& diagnostic) override {
        if (diagnostic.severity == DiagnosticSeverity::warning)
            OV_LOG_WARN("%s", diagnostic.text.c_str());
        else
            OV_LOG_ERROR("%s", diagnostic.text.c_str());
    }
};

// A parse error at position, to the parser's sink.
void reportError(DiagnosticSink* sink, SxpPosition position, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into a fixed buffer, so a message longer than 8191 characters is cut. If there is no
// memory to copy the text, the message is dropped, and the caller still fails the parse through
// its own return value.
void reportError(DiagnosticSink* sink, SxpPosition position, const char* format, ...) {
    Diagnostic diagnostic;
    diagnostic.position = position;
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    try {
        diagnostic.text = text;
    } catch (const std::bad_alloc&) {
        return;
    }
    (sink ? *sink : logDiagnosticSink()).report(diagnostic);
}

// An element whose end has not been read yet, with the place of the '<' that began it.
struct OpenElement {
    std::string name;
    SxpPosition position;
};

// Working state of one parse.  Whatever is still held when the parse ends,
// successfully or not, is released with it.
class ParseRun {
public:
    explicit ParseRun(SxpParser* parser) : parser_(parser) {}
    // The parser outlives this object, and attributePlaces points at the pairs destroyed here, so
    // the places are cleared first. The pair and the list can be destroyed separately because a
    // pair that has entered the list is no longer in pair_.
    ~ParseRun() {
        parser_->attributePlaces.clear();
        nvpairDestroy(pair_);
        if (attributes_) listDestroy(attributes_);
    }
    ParseRun(const ParseRun&) = delete;
    ParseRun& operator=(const ParseRun&) = delete;

    int run();

private:
    int line() const { return sxpGetLineNumber(parser_); }
    const char* file() const { return parser_->fileName.c_str(); }
    const char* currentName() const { return current_ ? current_->name.c_str() : ""; }
    SxpPosition tokenPosition() const { return {lexGetTokenLine(parser_->lexer), lexGetTokenColumn(parser_->lexer)}; }
    SxpPosition elementPosition() const { return current_ ? current_->position : tokenPosition(); }

    // Each step gives 1 to go on, 0 when the parse failed, 2 when it is done.
    int step(const char* token);
    int openElement(const char* token);
    int startTagDone();
    int endElement();
    int addAttributeName(const char* token);
    int setAttributeValue(const char* token);

    SxpParser* parser_;
    int state_ = BETWEEN_MARKUP;
    // The innermost open element, empty outside the top-level one. Its ancestors wait in
    // enclosing_ with the nearest at the back.
    std::optional<OpenElement> current_;
    std::vector<OpenElement> enclosing_;
    SxpPosition open_;  // of the last '<'
    List* attributes_ = nullptr;
    // An attribute whose value is still to come; owned here until the list takes it, and null
    // between attributes.
    NVPair* pair_ = nullptr;
};

// Turns the three-way result of step into the parser's result: 2 becomes 1, and 0 stays 0.
// Finishing is decided in step alone, so a lexer that gives no further token before that point is
// a failure, even between two complete tags.
int ParseRun::run() {
    char token[MAX_TOKEN_LENGTH + 1];
    for (;;) {
        if (!lexFile(parser_->lexer, token, MAX_TOKEN_LENGTH)) {
            reportError(parser_->sink, tokenPosition(), "lib_sxp: sxpParse: File Lexer returned NULL. line %d of %s",
                        line(), file());
            return 0;
        }
        int result = step(token);
        if (result != 1) return result == 2 ? 1 : 0;
    }
}

// Handles one token in the current state. Where a state change comes with a callback, the new
// state is set before the callback runs, so the next token continues from there.
int ParseRun::step(const char* token) {
    switch (state_) {
        case BETWEEN_MARKUP:
            if (tokenIs(token, "<")) {
                open_ = tokenPosition();
                state_ = AFTER_OPEN;
                return 1;
            }
            reportError(parser_->sink, tokenPosition(),
                        "lib_sxp: sxpParse: Expected '<' token; got '%s'. line %d of %s", token, line(), file());
            return 0;
        case AFTER_OPEN:
            if (tokenIs(token, "!"))
                state_ = COMMENT_BANG;
            else if (tokenIs(token, "?"))
                state_ = IN_PI;
            else if (tokenIs(token, "/"))
                state_ = END_TAG;
            else
                return openElement(token);
            return 1;
        // Reached both from "</" and from the "/" inside a start tag. For <a/> the next token is
        // ">", which ends the element at once. For </a> the name comes first: it ends the element,
        // and AFTER_END_TAG_NAME then waits for the ">". The end callback thus runs before that
        // ">" has been read.
        case END_TAG:
            if (current_ && tokenIs(token, ">")) {
                state_ = BETWEEN_MARKUP;
                return endElement();
            }
            if (current_ && tokenIs(token, current_->name.c_str())) {
                state_ = AFTER_END_TAG_NAME;
                return endElement();
            }
            if (current_)
                reportError(parser_->sink, tokenPosition(),
                            "lib_sxp: sxpParse: Expected '>' token or %s; got '%s'. line %d of %s", currentName(),
                            token, line(), file());
            else
                reportError(parser_->sink, tokenPosition(),
                            "lib_sxp: sxpParse: End tag without an open element; got '%s'. line %d "
                            "of %s",
                            token, line(), file());
            return 0;
        case IN_START_TAG:
            // For a self-closing tag the start callback runs here and the end callback when
            // END_TAG sees the ">", so handlers get the same pair of calls as for <a></a>.
            if (tokenIs(token, "/")) {
                state_ = END_TAG;
                return startTagDone();
            }
            if (tokenIs(token, ">")) {
                state_ = BETWEEN_MARKUP;
                return startTagDone();
            }
            return addAttributeName(token);
        case AFTER_ATTRIBUTE_NAME:
            if (tokenIs(token, "=")) {
                state_ = AFTER_EQUALS;
                return 1;
            }
            reportError(parser_->sink, tokenPosition(),
                        "lib_sxp: sxpParse: Expected '=' token; got '%s'. line %d of %s", token, line(), file());
            return 0;
        case AFTER_EQUALS:
            return setAttributeValue(token);
        case AFTER_END_TAG_NAME:
            // The end of the top-level element ends the parse; nothing after it
            // is looked at.
            if (!current_) return 2;
            if (tokenIs(token, ">")) {
                state_ = BETWEEN_MARKUP;
                return 1;
            }
            reportError(parser_->sink, tokenPosition(),
                        "lib_sxp: sxpParse: Expected '>' token; got '%s'. line %d of %s", token, line(), file());
            return 0;
        case COMMENT_BANG:
            if (tokenIs(token, "-")) {
                state_ = COMMENT_FIRST_DASH;
                return 1;
            }
            reportError(parser_->sink, tokenPosition(),
                        "lib_sxp: sxpParse: Expected first dash of comment start; got '%s'. line %d "
                        "of %s",
                        token, line(), file());
            return 0;
        case COMMENT_FIRST_DASH:
            if (tokenIs(token, "-")) {
                state_ = IN_COMMENT;
                return 1;
            }
            reportError(parser_->sink, tokenPosition(),
                        "lib_sxp: sxpParse: Expected second dash of comment start; got '%s'. line %d "
                        "of %s",
                        token, line(), file());
            return 0;
        case IN_COMMENT:
            if (tokenIs(token, "-")) state_ = COMMENT_DASH;
            return 1;
        // A single dash followed by something else is ordinary comment text. Two dashes must be
        // followed by ">", so "a-b" passes inside a comment while "a--b" fails the parse.
        case COMMENT_DASH:
            state_ = tokenIs(token, "-") ? COMMENT_DOUBLE_DASH : IN_COMMENT;
            return 1;
        case COMMENT_DOUBLE_DASH:
            if (tokenIs(token, ">")) {
                state_ = BETWEEN_MARKUP;
                return 1;
            }
            reportError(parser_->sink, tokenPosition(),
                        "lib_sxp: sxpParse: Expected comment end; got '%s'. line %d of %s", token, line(), file());
            return 0;
        case IN_PI:
            if (tokenIs(token, "?")) state_ = PI_QUESTION;
            return 1;
        case PI_QUESTION:
            if (tokenIs(token, ">"))
                state_ = BETWEEN_MARKUP;
            else if (!tokenIs(token, "?"))
                state_ = IN_PI;
            return 1;
        default:
            return 0;
    }
}

// Makes the token the current element and puts the previous one, if any, on the stack. The token
// is taken as the name without a check of its characters. The position is that of the '<' saved in
// open_, not that of the name.
int ParseRun::openElement(const char* token) {
    try {
        if (current_) enclosing_.push_back(std::move(*current_));
        current_ = OpenElement{std::string(token), open_};
    } catch (const std::bad_alloc&) {
        reportError(parser_->sink, tokenPosition(), "lib_sxp: sxpParse: Out of memory at element %s. line %d of %s",
                    token, line(), file());
        return 0;
    }
    state_ = IN_START_TAG;
    return 1;
}

// Reports the finished start tag, with a null list when it had no attributes. The list is
// destroyed whether or not the callback agreed, so a callback must copy what it wants to keep.
int ParseRun::startTagDone() {
    parser_->elementPosition = current_->position;
    int ok = parser_->startFunc ? parser_->startFunc(current_->name.c_str(), attributes_, parser_->callbackArg) : 1;
    // The places refer to pairs owned by the list, so they have to go before the list does. This
    // also gives the next tag an empty start.
    parser_->attributePlaces.clear();
    if (attributes_) {
        listDestroy(attributes_);
        attributes_ = nullptr;
    }
    if (ok) return 1;
    reportError(parser_->sink, elementPosition(),
                "lib_sxp: sxpParse: Start element returned FALSE for %s. line %d of %s", currentName(), line(), file());
    return 0;
}

// Runs the end callback while the element is still current, then makes its parent current again.
// On refusal the element is left in place because the error message needs its name and position.
// For <a><b></b></a> the calls come as b, then a.
int ParseRun::endElement() {
    // Set again because child elements have overwritten it since this element's start tag.
    parser_->elementPosition = current_->position;
    int ok = parser_->endFunc ? parser_->endFunc(current_->name.c_str(), parser_->callbackArg) : 1;
    if (!ok) {
        reportError(parser_->sink, elementPosition(),
                    "lib_sxp: sxpParse: End element returned FALSE for %s. line %d of %s", currentName(), line(),
                    file());
        return 0;
    }
    // With nothing left on the stack the top-level element has ended; AFTER_END_TAG_NAME
    // recognizes this by the empty current_.
    if (enclosing_.empty()) {
        current_.reset();
    } else {
        current_ = std::move(enclosing_.back());
        enclosing_.pop_back();
    }
    return 1;
}

// Begins an attribute; the list is created at the first one, so a tag without attributes keeps it
// null. Repeated names are not rejected: each gets its own pair and place.
int ParseRun::addAttributeName(const char* token) {
    if (!attributes_) {
        attributes_ = listCreate();
        if (attributes_) listSetDestroyFunc(attributes_, nvpairDestroyData);
    }
    pair_ = nvpairCreate();
    bool placed = false;
    try {
        if (pair_) parser_->attributePlaces.push_back({pair_, tokenPosition()});
        placed = pair_ != nullptr;
    } catch (const std::bad_alloc&) {}
    // A failure of any allocation above ends here with one message. The half-made pair stays in
    // pair_, and the destructor frees it.
    if (!attributes_ || !placed || !nvpairSetName(pair_, token)) {
        reportError(parser_->sink, tokenPosition(), "lib_sxp: sxpParse: Out of memory at attribute %s. line %d of %s",
                    token, line(), file());
        return 0;
    }
    state_ = AFTER_ATTRIBUTE_NAME;
    return 1;
}

// Completes the attribute begun by addAttributeName and moves it into the list. If either step
// fails, the pair is still held in pair_, so its name can be used in the message and the
// destructor releases it.
int ParseRun::setAttributeValue(const char* token) {
    if (!nvpairSetValue(pair_, token) || !listAdd(attributes_, pair_)) {
        reportError(parser_->sink, tokenPosition(), "lib_sxp: sxpParse: Out of memory at attribute %s. line %d of %s",
                    nvpairGetName(pair_), line(), file());
        return 0;
    }
    // The list owns the pair now; keeping the pointer would have it destroyed twice.
    pair_ = nullptr;
    state_ = IN_START_TAG;
    return 1;
}

}  // namespace

// One shared sink, created on first use and valid until the program ends, so callers may keep the
// reference.
DiagnosticSink& logDiagnosticSink() {
    static LogSink sink;
    return sink;
}

// The sink is borrowed, not owned: it must stay valid for as long as the parser may report to it.
// A failure to open the file is reported; running out of memory or failing to get a lexer gives
// null without a message from here.
SxpParser* sxpCreate(const char* fileName, DiagnosticSink* sink) {
    if (!fileName) return nullptr;
    SxpParser* parser = new (std::nothrow) SxpParser;
    if (!parser) return nullptr;
    parser->sink = sink;
    try {
        parser->fileName = fileName;
    } catch (const std::bad_alloc&) {
        delete parser;
        return nullptr;
    }
    parser->file = std::fopen(fileName, "r");
    if (!parser->file) {
        // Saved at once, since later library calls may change errno.
        int error = errno;
        reportError(sink, {}, "lib_sxp: sxpCreate: Can't open '%s', OS Err: %d", fileName, error);
        delete parser;
        return nullptr;
    }
    parser->lexer = lexCreate(parser->file);
    if (!parser->lexer) {
        // The file is open by now, so the full destroy is needed; the earlier failures had nothing
        // but the record to delete.
        sxpDestroy(parser);
        return nullptr;
    }
    return parser;
}

int sxpDestroy(SxpParser* parser) {
    if (!parser) return 1;
    // The lexer was made on this file, so it is destroyed before the file is closed.
    lexDestroy(parser->lexer);
    if (parser->file) std::fclose(parser->file);
    delete parser;
    return 1;
}

int sxpSetStartFunc(SxpParser* parser, SxpStartFunc fn) {
    if (!parser) return 0;
    parser->startFunc = fn;
    return 1;
}

int sxpSetEndFunc(SxpParser* parser, SxpEndFunc fn) {
    if (!parser) return 0;
    parser->endFunc = fn;
    return 1;
}

int sxpSetCallbackArg(SxpParser* parser, void* arg) {
    if (!parser) return 0;
    parser->callbackArg = arg;
    return 1;
}

const char* sxpGetFilename(const SxpParser* parser) { return parser ? parser->fileName.c_str() : nullptr; }

Lexer* sxpGetLexer(const SxpParser* parser) { return parser ? parser->lexer : nullptr; }

int32_t sxpGetLineNumber(const SxpParser* parser) { return parser ? lexGetLineNumber(parser->lexer) : 0; }

int sxpSetDiagnosticSink(SxpParser* parser, DiagnosticSink* sink) {
    if (!parser) return 0;
    parser->sink = sink;
    return 1;
}

SxpPosition sxpGetElementPosition(const SxpParser* parser) { return parser ? parser->elementPosition : SxpPosition{}; }

// The first pass compares addresses, not text. For a tag with a="1" A="2", the name pointer held
// by the second pair finds the second place, whereas a literal "a" falls through to the second
// pass and finds the first. Outside a start callback there are no places, so the element's
// position is the answer.
SxpPosition sxpGetAttributePosition(const SxpParser* parser, const char* name) {
    if (!parser || !name) return sxpGetElementPosition(parser);
    for (const SxpAttributePlace& place : parser->attributePlaces)
        if (nvpairGetName(place.pair) == name) return place.position;
    for (const SxpAttributePlace& place : parser->attributePlaces) {
        const char* placeName = nvpairGetName(place.pair);
        if (placeName && strcasecmp(placeName, name) == 0) return place.position;
    }
    return parser->elementPosition;
}

// Each call starts with fresh state, but neither the file nor the lexer is rewound here. Leaving
// the function releases whatever a failed parse still held.
int sxpParse(SxpParser* parser) {
    if (!parser || !parser->lexer) return 0;
    ParseRun run(parser);
    return run.run();
}
