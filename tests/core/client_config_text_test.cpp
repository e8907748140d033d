#include "core/client_config_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// `stored` is the whole value; the client's text runs from the first '[' to the last ']'
// (brackets are taken out before the check).
TEST(ClientConfigText, ComposedValues) {
    struct {
        const char* stored;
        bool accepted;
    } cases[] = {
        {"[Lab scanner],04a9,1909,0", true},
        {"[x${NAME}],0000,0000,7", false},
        {"[x$][{NAME}],0000,0000,7", false}, // two pieces that join into "${"
        {"A,1,2,3,[x$]", true},
        {"A$,1,2,3,[{x}]", true},           // a ',' stands between
        {"pre$[{x}]", false},               // the stored '$' joins the client's '{'
        {"[x$]{y}", false},                 // the client's '$' joins a stored '{'
        {"a${b,1,2,3,[c}],4,5,6", false},   // an open ${ would take the client's text
        {"${HOST}:7575,[peer:7575]", true}, // a closed reference before is the stored text's
        {"[peer:7575],${HOST}:7575", true},
        {"[line\nbreak]", false},
        {"[$HOME {x} $ {y}]", true},
        {"[]", true},
    };
    for (const auto& c : cases) {
        std::string text = c.stored;
        size_t first = text.find('['), last = text.rfind(']');
        std::string value;
        size_t at = 0, end = 0;
        for (size_t k = 0; k < text.size(); k++) {
            if (k == first) at = value.size();
            if (k == last) end = value.size();
            if (text[k] != '[' && text[k] != ']') value += text[k];
        }
        size_t length = end - at;
        EXPECT_EQ(keepsClientTextLiteral(value, at, length), c.accepted) << c.stored;
    }
    EXPECT_FALSE(keepsClientTextLiteral("abc", 2, 5)); // a range beyond the value
}

} // namespace
