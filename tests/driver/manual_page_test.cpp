// The manual page documents every keyword the command line accepts: a keyword added to the
// parser's table without a word in qmx(1) is caught here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace qmx {
namespace {

std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(QMX_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The keyword texts of the parser's table: the entries are written {"TEXT", Match::...}.
std::set<std::string> ParserKeywords() {
    const std::string source = ReadSource("driver/run_settings.cpp");
    const std::regex entry("\\{\"([^\"]+)\", Match::");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), entry);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

bool Documented(const std::string& page, const std::string& keyword) {
    // A bare keyword stands alone (SX is not found inside SXR); a valued one may run into
    // its value (TD= is not found inside STD=).
    std::string escaped;
    for (char c : keyword) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    const bool valued = keyword.back() == '=';
    // A font change (\fB) may stand right before it.
    const std::regex word("(^|[^A-Z0-9@]|\\\\f[BIR])" + escaped +
                          (valued ? "" : "([^A-Z0-9=]|$)"));
    return std::regex_search(page, word);
}

TEST(ManualPage, NamesEveryKeywordOfTheCommandLine) {
    const std::set<std::string> keywords = ParserKeywords();
    // The table was read: a change in how it is written must not make this pass unseen.
    for (const char* anchor : {"DSZ", "SZ", "RZ", "FNM=", "@", "IRQ=", "ZF7"})
        ASSERT_TRUE(keywords.count(anchor)) << anchor << " not found in the parser's table";
    const std::string page = ReadSource("docs/man/qmx.1");
    ASSERT_FALSE(page.empty());
    for (const std::string& keyword : keywords)
        EXPECT_TRUE(Documented(page, keyword)) << keyword << " is not in docs/man/qmx.1";
}

}  // namespace
}  // namespace qmx
