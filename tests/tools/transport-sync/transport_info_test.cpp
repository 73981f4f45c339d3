// The transport_info binding: what a document turns into, the error code of
// each way a document can be refused, and allocation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime/json_reader.h"
#include "transport_info.h"

namespace {

// The outcome of one bind: the parser's code, the count it reached, and the elements joined with
// '|'.
struct Bound {
    int code;
    size_t count;
    std::vector<std::string> elements; // "domain|ip4|ip6", after success only
};

// Shared by all tests: any failure of transport_info_new counts as a test failure and gives code
// -1.
Bound bind(const std::string& text, const json_allocator* allocator = nullptr)
{
    // The reader gets a writable copy that lives until the reader is freed at return.
    std::string buffer = text;
    std::unique_ptr<json_reader, decltype(&json_reader_free)> reader(json_reader_new(buffer.data(), allocator),
                                                                     json_reader_free);
    transport_info* info = transport_info_new(reader.get());
    EXPECT_NE(info, nullptr);
    if (info == nullptr)
        return {-1, 0, {}};
    // The count is kept even on failure, to show how many elements were begun before it.
    Bound bound{transport_info_parse(reader.get(), info), info->count, {}};
    if (bound.code == 0)
        for (size_t i = 0; i < info->count; ++i)
            bound.elements.push_back(std::string(info->domains[i].domain) + "|" + info->domains[i].ip4_addr + "|" +
                                     info->domains[i].ip6_addr);
    // The record is freed with the reader before the unique_ptr frees the reader itself.
    transport_info_free(reader.get(), info);
    return bound;
}

TEST(TransportInfo, BindsTheElementsInDocumentOrder)
{
    // Unknown fields are skipped at any depth and in any order, a repeated "domain" keeps its last
    // value, case is kept, and empty strings are allowed.
    const Bound bound = bind(R"({"before": [{"deep": [1, null, true]}], "domains": [
        {"ip6_addr": "", "extra": {"x": [1]}, "domain": "A.example", "ip4_addr": "192.0.2.1"},
        {"domain": "b.example", "ip4_addr": "", "ip6_addr": "2001:db8::1", "domain": "c.example"},
        {"domain": "", "ip4_addr": "", "ip6_addr": ""}], "after": "x"})");
    ASSERT_EQ(bound.code, 0);
    EXPECT_EQ(bound.elements, (std::vector<std::string>{"A.example|192.0.2.1|", "c.example||2001:db8::1", "||"}));
    EXPECT_EQ(bind(R"({"domains": []})").count, 0u);
}

TEST(TransportInfo, RefusedDocumentsGiveTheReadersCode)
{
    struct Case {
        std::string text;
        int code;
        size_t count; // elements handled before the failure
    };
    // The count includes the element that failed: "[{}]" and "[1]" both give 1.
    const Case cases[] = {
        {"", JSON_ERR_OBJECT_EXPECTED, 0},
        {"{}", JSON_ERR_MISSING_FIELDS, 0},
        {R"({"other": []})", JSON_ERR_MISSING_FIELDS, 0},
        {R"({"domains": {}})", JSON_ERR_ARRAY_EXPECTED, 0},
        {R"({"domains": [{}]})", JSON_ERR_MISSING_FIELDS, 1},
        {R"({"domains": [1]})", JSON_ERR_OBJECT_EXPECTED, 1},
        {R"({"domains": [{"domain": "a", "ip4_addr": "", "ip6_addr": ""}, {"domain": "b", "ip4_addr": ""}]})",
         JSON_ERR_MISSING_FIELDS, 2},
        {R"({"domains": [{"domain": 7, "ip4_addr": "", "ip6_addr": ""}]})", JSON_ERR_STRING_EXPECTED, 1},
        {R"({"domains": [{"domain": "a\u0001", "ip4_addr": "", "ip6_addr": ""}]})", JSON_ERR_UNICODE, 1},
        {R"({"domains": [] )", JSON_ERR_OBJECT_SEPARATOR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Bound bound = bind(c.text);
        EXPECT_EQ(bound.code, c.code);
        EXPECT_EQ(bound.count, c.count);
    }
}

// An allocator that fails from its given call on.
int callsLeft;
void* failingAlloc(void*, size_t size)
{
    // The post-decrement lets exactly callsLeft calls succeed: with 3, calls one to three allocate
    // and the fourth gets null.
    return callsLeft-- > 0 ? std::malloc(size) : nullptr;
}
void* failingRealloc(void*, void* pointer, size_t size)
{
    return callsLeft-- > 0 ? std::realloc(pointer, size) : nullptr;
}
// Freeing always works, so cleanup after a failed allocation still runs.
void plainFree(void*, void* pointer)
{
    std::free(pointer);
}

TEST(TransportInfo, AllocationFailuresAreReported)
{
    const json_allocator allocator{nullptr, failingAlloc, failingRealloc, plainFree};
    const std::string document = R"({"domains": [{"domain": "a", "ip4_addr": "", "ip6_addr": ""},
                                                 {"domain": "b", "ip4_addr": "", "ip6_addr": ""}]})";
    // Reader, record and the first element; the second cannot be had.
    callsLeft = 3;
    const Bound bound = bind(document, &allocator);
    EXPECT_EQ(bound.code, JSON_ERR_NO_MEMORY);
    // A count of 1 shows the first element was kept when the second failed.
    EXPECT_EQ(bound.count, 1u);

    std::string buffer = document;
    // One call covers only the reader, so creating the record fails and gives null.
    callsLeft = 1;
    json_reader* reader = json_reader_new(buffer.data(), &allocator);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(transport_info_new(reader), nullptr);
    // No bind runs here, so the reader is freed by hand.
    json_reader_free(reader);
}

} // namespace
