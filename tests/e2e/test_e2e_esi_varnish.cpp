// ESI pages made of includes only, assembled by the plug-in in ap13d and by
// Varnish Cache in front of the same back end: for every page of the table
// the two bodies are byte for byte the same.  Varnish parses an answer only
// when the VCL says so; ours does it for Surrogate-Control: content="ESI/1.0",
// so the VCL turns ESI on for exactly those answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_farm.h"
#include "http_client_raw.h"
#include "readable_name.h"
#include "varnish_peer.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// The quotes are part of the value: the VCL pattern below looks for content="ESI/1.0" with both of
// them, so a value without them would leave the page unparsed by Varnish.
constexpr const char* parse = "content=\"ESI/1.0\"";
// The VCL pattern is not anchored, so the directives after the content token do not stop it from
// matching. The maximum age of 300 seconds far outlasts the gap between the two rounds of the
// test.
constexpr const char* parseAndCache = "content=\"ESI/1.0\", cacheid=\"URL\", max-age=300";

// One answer of the back end. startSite turns each File into a file on disk, plus a second one
// named .control when control is not empty.
struct File {
    std::string path;     // under /app/
    std::string body;
    std::string control;  // Surrogate-Control, "" for none
};

// One row of the table. The test asks for files.front() and, when shows is empty, looks for
// files.back().body in the result, so the order of the files carries meaning.
struct EsiPage {
    // The default for shows lets most rows end after their list of files. Rows whose last file
    // must not appear in the page have to pass a text of their own.
    EsiPage(std::string name_, std::vector<File> files_, std::string shows_ = "")
        : name(std::move(name_)), files(std::move(files_)), shows(std::move(shows_)) {}
    std::string name;
    std::vector<File> files;  // the page first, then its fragments
    std::string shows;        // text of the assembled page; "" for the last file's body
};
// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would dump the raw bytes of the object.
void PrintTo(const EsiPage& page, std::ostream* os) { *os << page.name; }

// The plainest form of the tag: double quotes, no white space before the slash, no other
// attribute. Pages about other spellings write the tag out by hand.
std::string include(const std::string& path) { return "<esi:include src=\"" + path + "\"/>"; }

// Returns exactly the asked number of bytes. The running number makes the lines differ, so a lost
// or swapped block shows up in the comparison. For ("megabyte", 20) two lines of 11 bytes make 22,
// and the cut leaves "megabyte 0\nmegabyte ".
std::string repeatedLines(const std::string& line, size_t bytes) {
    std::string text;
    for (size_t n = 0; text.size() < bytes; ++n) text += line + " " + std::to_string(n) + "\n";
    return text.substr(0, bytes);
}

// 1024 bytes: the values 0 to 255 in order, four times over. Appending char by char keeps the zero
// bytes, which a C string would end at.
std::string everyByte() {
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
    return bytes;
}

// A large template with includes spread through it.
EsiPage largeTemplate() {
    // The page must be the first file; the loop then appends the fragments behind it while the
    // page's own body grows.
    EsiPage page{"largeTemplateWithManyIncludes", {{"/app/large/page", "<html>\n", parse}}};
    // 40 rounds of 7000 bytes give 280,000 bytes of text between the includes, so the tags lie far
    // apart in the answer.
    for (int i = 0; i < 40; ++i) {
        const std::string fragment = "/app/large/f" + std::to_string(i);
        // files.front() is looked up anew each time because the push_back below may move the
        // vector's elements; a reference kept across rounds would dangle.
        page.files.front().body += repeatedLines("text before include " + std::to_string(i), 7000) + include(fragment);
        // The last one pushed is "[fragment 39]", which is therefore the text the test looks for:
        // it appears only if the last include was reached.
        page.files.push_back({fragment, "[fragment " + std::to_string(i) + "]", ""});
    }
    page.files.front().body += "\n</html>\n";
    return page;
}

// Called once to write the files and once to make the test parameters, so it must give the same
// table each time. Each page keeps to its own directory under /app/, which stops one page from
// overwriting another's files. In a new row, the last file must appear unchanged in the result, or
// the row needs a shows text.
std::vector<EsiPage> pages() {
    return {
        {"oneInclude",
         {{"/app/one/page", "<html>" + include("/app/one/f") + "</html>", parse}, {"/app/one/f", "fragment", ""}}},
        {"severalIncludesOneFragmentTwice",
         {{"/app/several/page",
           "<p>" + include("/app/several/a") + ", " + include("/app/several/b") + ", " + include("/app/several/c") +
               "</p>\n<p>" + include("/app/several/a") + "</p>\n",
           parse},
          {"/app/several/a", "alpha", ""},
          {"/app/several/b", "beta\n", ""},
          {"/app/several/c", "gamma gamma", ""}}},
        {"adjacentIncludes",
         {{"/app/adjacent/page", "<i>" + include("/app/adjacent/a") + include("/app/adjacent/b") + "</i>", parse},
          {"/app/adjacent/a", "A", ""},
          {"/app/adjacent/b", "B", ""}}},
        {"includesAtTheStartAndTheEnd",
         {{"/app/edges/page", include("/app/edges/a") + " middle " + include("/app/edges/b"), parse},
          {"/app/edges/a", "<b>start</b>", ""},
          {"/app/edges/b", "<b>end</b>", ""}}},
        {"pageOfOneIncludeOnly",
         {{"/app/only/page", include("/app/only/f"), parse}, {"/app/only/f", "<html>all of it</html>\n", ""}}},
        {"nestedThreeDeep",
         {{"/app/nested/page", "<html>(" + include("/app/nested/n1") + ")</html>\n", parse},
          {"/app/nested/n1", "<div>one[" + include("/app/nested/n2") + "]one</div>", parse},
          {"/app/nested/n2", "<span>two{" + include("/app/nested/n3") + "}two</span>", parse},
          {"/app/nested/n3", "three", ""}}},
        {"nestedSiblingsSharingALeaf",
         {{"/app/siblings/page", "<ul>" + include("/app/siblings/x") + include("/app/siblings/y") + "</ul>", parse},
          {"/app/siblings/x", "<li>x:" + include("/app/siblings/leaf") + "</li>", parse},
          {"/app/siblings/y", "<li>y:" + include("/app/siblings/leaf") + "</li>", parse},
          {"/app/siblings/leaf", "leaf", ""}}},
        {"nestedCachedFragment",
         {{"/app/cached/page", "<p>" + include("/app/cached/outer") + "</p>", parse},
          {"/app/cached/outer", "<q>" + include("/app/cached/inner") + "</q>", parseAndCache},
          {"/app/cached/inner", "inner", parseAndCache}}},
        {"fragmentParsedWithoutIncludes",
         {{"/app/plainesi/page", "<p>" + include("/app/plainesi/f") + "</p>", parse},
          {"/app/plainesi/f", "<em>parsed, nothing to do</em>", parse}}},
        {"emptyFragment",
         {{"/app/empty/page", "<p>[" + include("/app/empty/f") + "]</p>", parse}, {"/app/empty/f", "", ""}}},
        {"oneByteFragment",
         {{"/app/byte/page", "<p>[" + include("/app/byte/f") + "]</p>", parse}, {"/app/byte/f", "x", ""}}},
        {"fragmentOf256KiB",
         {{"/app/big/page", "<pre>" + include("/app/big/f") + "</pre>", parse},
          {"/app/big/f", repeatedLines("a line of a large fragment", 256 * 1024), ""}}},
        {"fragmentOf1MiBNested",
         {{"/app/huge/page", "<pre>" + include("/app/huge/outer") + "</pre>", parse},
          {"/app/huge/outer", "<div>" + include("/app/huge/f") + "</div>", parse},
          {"/app/huge/f", repeatedLines("megabyte", 1024 * 1024), ""}}},
        largeTemplate(),
        {"utf8Characters",
         {{"/app/utf8/page", "<p>Grüße: " + include("/app/utf8/f") + " — fin</p>", parse},
          {"/app/utf8/f", "日本語, Ελληνικά, emoji \xF0\x9F\x98\x80, \xC2\xA0nbsp", ""}}},
        {"everyByteValue",
         {{"/app/bytes/page", "<p>" + include("/app/bytes/f") + "</p>", parse}, {"/app/bytes/f", everyByte(), ""}}},
        {"markupCharacters",
         {{"/app/markup/page", "<p>" + include("/app/markup/f") + "</p>", parse},
          {"/app/markup/f", "<b>&amp; &lt;tag&gt;</b> <!-- a comment --> <![CDATA[ x < y ]]> \"quoted\" 'apos' =>",
           ""}}},
        {"crlfLines",
         {{"/app/crlf/page", "<p>\r\nbefore\r\n" + include("/app/crlf/f") + "\r\nafter\r\n</p>\r\n", parse},
          {"/app/crlf/f", "line one\r\nline two\r\n", ""}}},
        {"includeTextInAFragmentThatIsNotEsi",
         {{"/app/verbatim/page", "<p>" + include("/app/verbatim/f") + "</p>", parse},
          {"/app/verbatim/f", "shown as it is: " + include("/app/verbatim/other"), ""},
          {"/app/verbatim/other", "never included", ""}},
         "shown as it is: <esi:include"},
        {"includeWithAQueryString",
         {{"/app/query/page", "<p>" + include("/app/query/f?a=1&b=two") + "</p>", parse},
          {"/app/query/f", "query fragment", ""}}},
        {"spaceBeforeTheSlash",
         {{"/app/space/page", "<p><esi:include src=\"/app/space/f\" /></p>", parse}, {"/app/space/f", "spaced", ""}}},
        {"tabsAndLineBreaksInTheTag",
         {{"/app/ws/page",
           "<p><esi:include\tsrc=\"/app/ws/a\"/>|<esi:include\r\nsrc=\"/app/ws/b\"\r\nonerror=\"continue\"\r\n/>|"
           "<esi:include\n\tsrc=\"/app/ws/a\"\t/></p>",
           parse},
          {"/app/ws/a", "tab", ""},
          {"/app/ws/b", "line breaks", ""}}},
        {"startTagAndEndTag",
         {{"/app/pair/page",
           "<p><esi:include src=\"/app/pair/a\"></esi:include>|<esi:include src=\"/app/pair/b\" >\r\n\t "
           "</esi:include >|<esi:include\tsrc=\"/app/pair/a\"\n></esi:include\n></p>",
           parse},
          {"/app/pair/a", "paired", ""},
          {"/app/pair/b", "with white space between", ""}}},
        {"singleQuotedAttributes",
         {{"/app/apos/page",
           "<p><esi:include src='/app/apos/a'/>|<esi:include src='/app/apos/b' onerror='continue'/></p>", parse},
          {"/app/apos/a", "single", ""},
          {"/app/apos/b", "quoted", ""}}},
        {"relativeSrc",
         {{"/app/rel/page",
           "<p><esi:include src=\"f\"/>|<esi:include src=\"f?x=1\"/>|<esi:include src=\"./f\"/>|"
           "<esi:include src=\"sub/g\"/></p>",
           parse},
          {"/app/rel/f", "beside the page", ""},
          {"/app/rel/sub/g", "below the page", ""}}},
        {"relativeSrcInANestedFragment",
         {{"/app/relnest/page", "<p><esi:include src=\"sub/outer\"/></p>", parse},
          {"/app/relnest/sub/outer", "<div><esi:include src=\"inner\"/></div>", parse},
          {"/app/relnest/sub/inner", "beside the fragment", ""}}},
        {"includeInsideAnHtmlCommentIsNotProcessed",
         {{"/app/comment/page", "<p><!-- " + include("/app/comment/f") + " --></p>", parse},
          {"/app/comment/f", "never included", ""}},
         "<!-- <esi:include"},
        {"upperCaseTagIsText",
         {{"/app/upper/page", "<p><ESI:INCLUDE SRC=\"/app/upper/f\"/></p>", parse}, {"/app/upper/f", "never", ""}},
         "<ESI:INCLUDE"},
        {"onerrorContinueWithAFragmentThatExists",
         {{"/app/onerror/page", "<p><esi:include src=\"/app/onerror/f\" onerror=\"continue\"/></p>", parse},
          {"/app/onerror/f", "there", ""}}},
        {"parsedFragmentBeginningWithAByteOrderMark",
         {{"/app/bom/page", "<p>" + include("/app/bom/f") + "</p>", parse},
          {"/app/bom/f", "\xEF\xBB\xBF<b>after the mark</b>", parse}}},
    };
}

// The back end with every page's files, ap13d with the plug-in in front of
// it, and Varnish in front of it too; started once for all pages.
struct Site {
    // Members are destroyed in reverse order, so Varnish goes away before the farm that holds its
    // back end.
    E2eFarm farm;
    VarnishPeer varnish;
    // Root of the files the back end serves; a URL path is appended to it as it is.
    std::string esiDir;
};
// Held by pointer so that the processes start in SetUpTestSuite and end in TearDownTestSuite
// instead of living as long as the program. It stays null when varnishd is missing.
std::unique_ptr<Site> site;
// Empty means the site is up. SetUpTestSuite writes it and SetUp checks it before each test.
std::string siteProblem;

// The port is that of the simulated application server itself, not of ap13d, so Varnish receives
// the unassembled pages.
std::string vcl(int backendPort) {
    // Passing every request means Varnish caches nothing and fetches afresh in both rounds.
    // vcl_backend_response runs for fragments too, which is how nested includes get parsed. The
    // {"..."} form is VCL's long string, needed because the pattern itself contains quotes. The
    // header is unset once it has been acted on, so it does not travel on to the client.
    return "vcl 4.1;\n"
           "backend default { .host = \"127.0.0.1\"; .port = \"" +
           std::to_string(backendPort) +
           "\"; }\n"
           "sub vcl_recv { return (pass); }\n"
           "sub vcl_backend_response {\n"
           "    if (beresp.http.Surrogate-Control ~ {\"content=\"ESI/1\\.0\"\"}) {\n"
           "        unset beresp.http.Surrogate-Control;\n"
           "        set beresp.do_esi = true;\n"
           "    }\n"
           "}\n";
}

// Returns the first problem as text, or "" when everything runs. The order matters: the files and
// the back end come first, then ap13d, then Varnish, whose VCL needs the port of the running back
// end.
std::string startSite() {
    // Checked before site is created, so nothing has been started when this returns. SetUp turns
    // the text into a failure of each test, not a skip.
    if (VarnishPeer::program().empty())
        return "varnishd is not installed: install Debian's package varnish (scripts/install-deps.sh, which make "
               "test runs, installs it)";
    site = std::make_unique<Site>();
    site->esiDir = site->farm.web.dir + "/esi";
    // The table returned by pages() is a temporary, but the range-based for keeps it alive until
    // the loop ends.
    for (const EsiPage& page : pages())
        for (const File& file : page.files) {
            // Cuts a query string from the file name; without one, find gives npos and substr
            // keeps the whole path. "/app/one/f" becomes the file app/one/f below esiDir.
            const std::string path = site->esiDir + file.path.substr(0, file.path.find('?'));
            // Fragments may lie deeper than their page, as in /app/rel/sub/g. Directories that
            // exist already are no error here.
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            writeFile(path, file.body);
            // Written only for files that have a control value, so a plain fragment has no
            // .control file beside it.
            if (!file.control.empty()) writeFile(path + ".control", file.control);
        }
    FarmSettings settings;
    // A single server, so that ap13d and Varnish draw on the same process and the same files.
    settings.sims = {SimServer("alpha", "c1")};
    settings.sims[0].simArgs = {"--esi-dir", site->esiDir};
    if (!site->farm.startSims(settings.sims)) return "appserver-sim did not start";
    // The plug-in's configuration has to be on disk before ap13d starts in the next step.
    site->farm.writePluginConfig(site->farm.pluginConfigXml(settings));
    if (!site->farm.web.start(site->farm.hostSettings(settings)))
        return "ap13d did not start: " + site->farm.startupErrors();
    // at(0) is the port of the only simulated server, known since startSims succeeded.
    if (!site->varnish.start(vcl(site->farm.simPorts.at(0))))
        return "varnishd did not start: " + site->varnish.output();
    return "";
}

// Opens a new connection for each call. A failed connect or send gives nullopt, which the caller
// reports as no answer.
std::optional<HttpReply> get(int port, const std::string& path) {
    RawHttpClient client;
    if (!client.connect(port, 10000)) return std::nullopt;
    // The request has no Accept-Encoding header, so neither side is asked for a compressed body
    // and the raw bytes can be compared.
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return std::nullopt;
    return client.read(false, 60000);
}

// Where two bodies first differ, for the failure message.
std::string firstDifference(const std::string& ours, const std::string& theirs) {
    // Stops at the first unequal byte or at the end of the shorter body. When one body is the
    // beginning of the other, this is the shorter one's size.
    size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    // Starts the excerpt up to 40 bytes before the difference: at 100 it shows bytes 60 to 139, at
    // 12 it starts at 0. The test also keeps the unsigned subtraction from wrapping.
    const size_t from = at < 40 ? 0 : at - 40;
    // from is never greater than at, and at is never greater than either size, so substr cannot
    // throw even if a body is empty.
    return "sizes " + std::to_string(ours.size()) + " and " + std::to_string(theirs.size()) + ", first difference at " +
           std::to_string(at) + ":\n  plug-in: \"" + ours.substr(from, 80) + "\"\n  Varnish: \"" +
           theirs.substr(from, 80) + "\"";
}

// All pages share one running site; starting ap13d and Varnish for each page would repeat the
// whole set-up.
class EsiLikeVarnish : public ::testing::TestWithParam<EsiPage> {
protected:
    static void SetUpTestSuite() { siteProblem = startSite(); }
    static void TearDownTestSuite() { site.reset(); }
    // A fatal failure here keeps the test body from running, and the body uses site without a null
    // check.
    void SetUp() override { ASSERT_EQ(siteProblem, "") << "the site is not up"; }
};

TEST_P(EsiLikeVarnish, BodiesAreByteIdentical) {
    const std::string& path = GetParam().files.front().path;
    // Twice: the second time from whatever the plug-in cached.
    for (int round = 1; round <= 2; ++round) {
        // Both requests are made in every round, one after the other, so each comparison uses two
        // answers of the same round.
        auto ours = get(site->farm.web.port, path);
        auto theirs = get(site->varnish.port, path);
        // Fatal, because the lines below dereference both replies.
        ASSERT_TRUE(ours) << "no answer from ap13d, round " << round;
        ASSERT_TRUE(theirs) << "no answer from Varnish, round " << round;
        EXPECT_EQ(ours->status(), 200) << site->farm.pluginLogText();
        EXPECT_EQ(theirs->status(), 200);
        // Compares with == inside EXPECT_TRUE because EXPECT_EQ would print both bodies, which can
        // be over 1 MiB. The text after << is built only on failure.
        EXPECT_TRUE(ours->body == theirs->body) << "round " << round << ": " << firstDifference(ours->body, theirs->body);
        // The comparison means something only when the page was assembled.
        const std::string& shows = GetParam().shows.empty() ? GetParam().files.back().body : GetParam().shows;
        // Two equally unassembled bodies would pass the comparison above but fail here. For
        // emptyFragment the text is empty and found at once, so there the comparison alone
        // decides.
        EXPECT_NE(ours->body.find(shows), std::string::npos) << "round " << round;
    }
}

// This builds the table a second time, apart from the one startSite wrote to disk; the paths asked
// for match the files only because both come from pages().
INSTANTIATE_TEST_SUITE_P(Pages, EsiLikeVarnish, ::testing::ValuesIn(pages()), ReadableName());

}  // namespace
