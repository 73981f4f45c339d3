// The headers that `sendmail -t` takes its recipients from, and how many it
// keeps.
#include "header_recipients.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

using Addresses = std::vector<std::string>;

header_list_t headersOf(const std::vector<std::pair<const char*, const char*>>& pairs)
{
    header_list_t list;
    header_list_init(&list);
    // The list adds at its head: add the last first for file order.
    for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair)
        EXPECT_NE(header_list_add(&list, pair->first, pair->second), nullptr);
    return list;
}

TEST(HeaderRecipients, TakesResentRecipientsInsteadWhenThereAreAny)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> headers;
        Addresses expected;
    };
    const Case cases[] = {
        {{{"To", "a@x.example, B <b@x.example>"},
          {"Subject", "c@x.example"},
          {"cc", "c@x.example"},
          {"BCC", "d@x.example"},
          {"Reply-To", "e@x.example"}},
         {"a@x.example", "b@x.example", "c@x.example", "d@x.example"}},
        {{{"To", "a@x.example"},
          {"Resent-To", "r@x.example"},
          {"resent-cc", "s@x.example"},
          {"Resent-Bcc", "t@x.example"}},
         {"r@x.example", "s@x.example", "t@x.example"}},
        // Once there is a Resent-To, -Cc or -Bcc header, even an empty one,
        // To, Cc and Bcc count no more, wherever they stand.
        {{{"To", "a@x.example"}, {"Resent-To", ""}}, {}},
        {{{"Resent-Bcc", "r@x.example"}, {"To", "a@x.example"}}, {"r@x.example"}},
        // Other Resent- headers change nothing.
        {{{"To", "a@x.example"},
          {"Resent-Date", "Mon, 1 Jan 2024 00:00:00 +0000"},
          {"Resent-From", "f@x.example"},
          {"Resent-Message-Id", "<1@x.example>"},
          {"X-Resent-To", "r@x.example"}},
         {"a@x.example"}},
    };
    size_t row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        header_list_t headers = headersOf(c.headers);
        Addresses recipients;
        EXPECT_EQ(header_recipients(&headers, 100, recipients), 0);
        EXPECT_EQ(recipients, c.expected);
        header_list_free(&headers);
    }
}

TEST(HeaderRecipients, StopsPastTheLimit)
{
    header_list_t headers = headersOf({{"To", "a@x.example, b@x.example"}, {"Cc", "c@x.example"}});
    Addresses recipients{"argv@x.example"};
    EXPECT_EQ(header_recipients(&headers, 3, recipients), 0);
    EXPECT_EQ(recipients.size(), 4u);

    recipients = {"argv@x.example"};
    errno = 0;
    EXPECT_EQ(header_recipients(&headers, 2, recipients), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(recipients, (Addresses{"argv@x.example"}));
    header_list_free(&headers);
}

TEST(HeaderRecipients, ReadsEveryHeaderPostfixCanKeepWhole)
{
    // Whether Postfix keeps a header whole depends on the lines it was
    // written in, which the header reader judges; past its last piece of a
    // line, none is whole.
    const std::string tail = "c@x.example, victim@x.example";
    for (const size_t length : {HEADER_SIZE_LIMIT + 2048, HEADER_SIZE_LIMIT + 2049}) {
        SCOPED_TRACE(length);
        const std::string value = std::string(length - tail.size(), ' ') + tail;
        header_list_t headers = headersOf({{"To", "a@x.example"}, {"Cc", value.c_str()}});
        Addresses recipients{"argv@x.example"};
        errno = 0;
        if (length == HEADER_SIZE_LIMIT + 2048) {
            EXPECT_EQ(header_recipients(&headers, 100, recipients), 0);
            EXPECT_EQ(recipients, (Addresses{"argv@x.example", "a@x.example", "c@x.example", "victim@x.example"}));
        } else {
            EXPECT_EQ(header_recipients(&headers, 100, recipients), -1);
            EXPECT_EQ(errno, EMSGSIZE);
            EXPECT_EQ(recipients, (Addresses{"argv@x.example"}));
        }
        header_list_free(&headers);
    }
}

} // namespace
