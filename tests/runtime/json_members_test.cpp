// Member tables: which member a row reads, what an absent, repeated or
// unknown member does, and which failure is reported (the first one, at the
// place where it happened).
#include "runtime/json_members.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Inner {
    char* text;
};

struct Record {
    char* name;
    int32_t limit;
    int flag;
    Inner inner;
};

constexpr char kNameEmpty[] = "Name is empty";

void read_name(json_reader* reader, Record* record)
{
    if (json_read_string_field(reader, &record->name) && *record->name == '\0')
        json_fail(reader, JSON_ERR_CONSTRAINT, kNameEmpty);
}

constexpr json_member<Inner> kInnerMembers[] = {
    {"text", json_store_string<&Inner::text>, true},
};

constexpr json_member<Record> kMembers[] = {
    {"name", read_name, true},
    {"limit", json_store_int32<&Record::limit>, true},
    {"flag", json_store_bool<&Record::flag>, false},
    {"inner", [](json_reader* reader, Record* record) { json_read_members(reader, &record->inner, kInnerMembers); },
     false},
};

constexpr json_member<Record> kNothingRequired[] = {
    {"flag", json_store_bool<&Record::flag>, false},
};

struct Bound {
    int code;
    size_t offset;
    std::string detail;
    Record record;
};

template <size_t N>
Bound bind_record(std::string text, const json_member<Record> (&members)[N])
{
    json_reader* reader = json_reader_new(text.data(), nullptr);
    // The flag's default; the other fields start as garbage would.
    Record record{nullptr, -7, 5, {nullptr}};
    const int code = json_read_members(reader, &record, members);
    Bound bound{code, static_cast<size_t>(reader->pos - reader->start), reader->detail ? reader->detail : "", record};
    EXPECT_EQ(reader->error, code) << text;
    json_reader_free(reader);
    // The strings point into text, which ends here.
    bound.record.name = nullptr;
    bound.record.inner.text = nullptr;
    return bound;
}

TEST(JsonMembers, ReadsKnownMembersAndKeepsDefaults)
{
    struct Case {
        std::string text;
        const char* name;
        int32_t limit;
        int flag;
    };
    const Case cases[] = {
        {R"({"name": "a", "limit": 3, "flag": false})", "a", 3, 0},
        // The optional member absent: the caller's default stays.
        {R"({"limit": 3, "name": "a"})", "a", 3, 5},
        // Unknown members are skipped whatever they hold.
        {R"({"x": {"name": "no", "limit": [1, {"y": 2}]}, "name": "a", "z": null, "limit": 3})", "a", 3, 5},
        // A repeated member is read again: the last value stays.
        {R"({"name": "a", "limit": 3, "name": "b", "flag": true, "limit": 4})", "b", 4, 1},
        // An optional nested object that is there must be complete.
        {R"({"name": "a", "limit": 3, "inner": {"text": "t"}})", "a", 3, 5},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        json_reader* reader = json_reader_new(text.data(), nullptr);
        Record record{nullptr, -7, 5, {nullptr}};
        EXPECT_EQ(json_read_members(reader, &record, kMembers), 0) << c.text << ": " << json_error_message(reader);
        EXPECT_STREQ(record.name, c.name) << c.text;
        EXPECT_EQ(record.limit, c.limit) << c.text;
        EXPECT_EQ(record.flag, c.flag) << c.text;
        EXPECT_EQ(*reader->pos, '\0') << c.text;
        json_reader_free(reader);
    }
}

TEST(JsonMembers, ReportsTheFirstFailureWhereItHappened)
{
    struct Case {
        std::string text;
        int code;
        size_t offset;
        std::string detail;
    };
    const std::string complete = R"({"name": "a", "limit": 3})";
    const Case cases[] = {
        // Missing members are known only at the end of the object, whichever
        // one it is.
        {"{}", JSON_ERR_MISSING_FIELDS, 2, ""},
        {R"({"name": "a"})", JSON_ERR_MISSING_FIELDS, 13, ""},
        {R"({"limit": 3} )", JSON_ERR_MISSING_FIELDS, 12, ""},
        {R"({"flag": true, "other": 1})", JSON_ERR_MISSING_FIELDS, 26, ""},
        // ... and inside a nested object at the end of that object.
        {R"({"name": "a", "inner": {"other": 1}, "limit": 3})", JSON_ERR_MISSING_FIELDS, 35, ""},
        {R"({"name": "a", "inner": {}, "limit": 3})", JSON_ERR_MISSING_FIELDS, 25, ""},
        // A value a row refuses ends the walk before any member is missed.
        {R"({"limit": "3"})", JSON_ERR_NUMBER_EXPECTED, 9, ""},
        {R"({"name": "", "limit": 3})", JSON_ERR_CONSTRAINT, 11, kNameEmpty},
        {R"({"name": "a", "limit": 3, "flag": 1})", JSON_ERR_BOOL_EXPECTED, 34, ""},
        // The reader's own failures, between the members.
        {R"({"name": "a" "limit": 3})", JSON_ERR_OBJECT_SEPARATOR, 13, ""},
        {R"({"name" "a"})", JSON_ERR_NAME_SEPARATOR, 8, ""},
        {R"(["name", "a"])", JSON_ERR_OBJECT_EXPECTED, 0, ""},
        {R"({"name": "a", "limit": 3, "x": [1, )", JSON_ERR_VALUE_EXPECTED, 35, ""},
    };
    for (const Case& c : cases) {
        const Bound bound = bind_record(c.text, kMembers);
        EXPECT_EQ(bound.code, c.code) << c.text;
        EXPECT_EQ(bound.offset, c.offset) << c.text;
        EXPECT_EQ(bound.detail, c.detail) << c.text;
    }
    EXPECT_EQ(bind_record(complete, kMembers).code, 0);
}

TEST(JsonMembers, AnEmptyObjectIsCompleteWhenNothingIsRequired)
{
    EXPECT_EQ(bind_record("{}", kNothingRequired).code, 0);
    EXPECT_EQ(bind_record(R"({"name": 1})", kNothingRequired).code, 0);
    const Bound bound = bind_record(R"({"flag": true})", kNothingRequired);
    EXPECT_EQ(bound.code, 0);
    EXPECT_EQ(bound.record.flag, 1);
}

} // namespace
