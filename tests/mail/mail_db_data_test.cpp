// The session record's JSON binding, quota units and debug dump: what a valid
// document turns into, how each refusal is reported, and that every array is
// released whatever point the walk stopped at (the sanitizer build checks).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/session/mail_db_data.h"
#include "runtime/json_reader.h"
#include "support/forked_run.h"

namespace {

// Unknown members ("skip", "extra", "note", "x") are placed at the top, inside the domain, inside
// a mail and inside a certificate, and some nest arrays and objects, so the walk must pass over
// values of every shape. The second mail leaves out both quota members so their defaults can be
// checked.
const std::string kBoundDocument = R"({"skip": {"deep": [1, {"x": null}]},
 "domain": {"name": "Example.COM", "extra": [true],
  "dom_aliases": ["Alias.NET", "alias.org"], "maillists": ["List-One"],
  "mails": [{"name": "Info", "mbox_quota": 5, "mbox_quota_unit": "MB", "aliases": ["Sales", "help"], "note": "x"},
            {"name": "bare", "aliases": []}]},
 "certificates": [{"name": "Cert-A", "certfile": "Dir/A.pem", "x": {}}]})";

// Replaces the first occurrence of `from` in `text`.
std::string with(std::string text, const std::string& from, const std::string& to)
{
    // A `from` that is not found fails the test through EXPECT_NE but still returns the text
    // unchanged, so a mistyped case is reported and the loop goes on rather than quietly testing
    // the unmodified document.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// One document bound into a record, kept alive (with the buffer its texts
// point into) until the end of the test.
class Bound {
public:
    // The members are built in declaration order: text_ is moved in before json_reader_new reads
    // text_.data(), and the parse runs at once, so code_ already holds the result when the
    // constructor returns. A null allocator is passed straight to json_reader_new.
    explicit Bound(std::string text, const json_allocator* allocator = nullptr)
        : text_(std::move(text)), reader_(json_reader_new(text_.data(), allocator)), data_(mail_db_data_new(reader_)),
          code_(mail_db_data_parse(reader_, data_))
    {
    }
    // The destructor releases raw pointers, so a copy would free the record and the reader twice.
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    ~Bound()
    {
        // mail_db_data_free takes the reader, so the record is released while the reader is still
        // alive. This runs whatever code the parse returned, so it also releases records that were
        // left half bound.
        mail_db_data_free(reader_, data_);
        json_reader_free(reader_);
    }

    int code() const { return code_; }
    // The text is read from the reader after the parse and is the only place a refusal's detail
    // can be seen.
    std::string message() const { return json_error_message(reader_); }
    const mail_db_data_t& data() const { return *data_; }

private:
    std::string text_;
    json_reader* reader_;
    mail_db_data_t* data_;
    int code_;
};

// Copies `count` items, not `capacity`, and every item must be a non-null string.
std::vector<std::string> texts(const mail_db_array<char*>& list)
{
    return std::vector<std::string>(list.items, list.items + list.count);
}

TEST(MailDbData, BindsAValidDocumentAsWritten)
{
    Bound bound(kBoundDocument);
    ASSERT_EQ(bound.code(), 0) << bound.message();
    const mail_db_data_t& data = bound.data();
    EXPECT_STREQ(data.name, "Example.COM");
    EXPECT_EQ(texts(data.dom_aliases), (std::vector<std::string>{"Alias.NET", "alias.org"}));
    EXPECT_EQ(texts(data.maillists), (std::vector<std::string>{"List-One"}));
    ASSERT_EQ(data.mails.count, 2u);
    EXPECT_STREQ(data.mails.items[0].name, "Info");
    EXPECT_EQ(data.mails.items[0].mbox_quota, 5);
    EXPECT_STREQ(data.mails.items[0].mbox_quota_unit, "MB");
    EXPECT_EQ(texts(data.mails.items[0].aliases), (std::vector<std::string>{"Sales", "help"}));
    EXPECT_STREQ(data.mails.items[1].name, "bare");
    // An absent quota reads as -1 and an absent unit as "B"; -1 is also accepted by
    // mbox_quota_is_valid further down.
    EXPECT_EQ(data.mails.items[1].mbox_quota, -1);
    EXPECT_STREQ(data.mails.items[1].mbox_quota_unit, "B");
    EXPECT_EQ(data.mails.items[1].aliases.count, 0u);
    ASSERT_EQ(data.certificates.count, 1u);
    EXPECT_STREQ(data.certificates.items[0].name, "Cert-A");
    EXPECT_STREQ(data.certificates.items[0].certfile, "Dir/A.pem");
}

struct Refusal {
    std::string document;
    int code;
    // A null detail means only the code is compared for that case.
    const char* detail; // the constraint text of code 23
};

TEST(MailDbData, RefusesEachBrokenDocumentWithItsCode)
{
    // Spelled exactly like the first mail in kBoundDocument, so the last case can swap the whole
    // object for an empty array.
    const std::string mail =
        R"({"name": "Info", "mbox_quota": 5, "mbox_quota_unit": "MB", "aliases": ["Sales", "help"], "note": "x"})";
    // Constraint cases name the rule broken in the message, while shape cases check only the code.
    // 9223372036854775808 is one past INT64_MAX, so it fails the range check, not the type check.
    // Dropping "maillists" is refused even though the list could be empty, and a mail needs both
    // "name" and "aliases" while a certificate needs both "name" and "certfile".
    const Refusal cases[] = {
        {with(kBoundDocument, "Example.COM", "bad_domain"), JSON_ERR_CONSTRAINT, MAIL_DB_DOMAIN_NAME_INVALID},
        {with(kBoundDocument, "alias.org", "-alias.org"), JSON_ERR_CONSTRAINT, MAIL_DB_DOMAIN_ALIAS_INVALID},
        {with(kBoundDocument, "List-One", "list one"), JSON_ERR_CONSTRAINT, MAIL_DB_MAILLIST_INVALID},
        {with(kBoundDocument, R"("Info")", R"("a..b")"), JSON_ERR_CONSTRAINT, MAIL_DB_MAILNAME_INVALID},
        {with(kBoundDocument, R"("help")", R"("he lp")"), JSON_ERR_CONSTRAINT, MAIL_DB_MAIL_ALIAS_INVALID},
        {with(kBoundDocument, R"("mbox_quota": 5)", R"("mbox_quota": -2)"), JSON_ERR_CONSTRAINT,
         MAIL_DB_QUOTA_OUT_OF_BOUNDS},
        {with(kBoundDocument, R"("MB")", R"("mb")"), JSON_ERR_CONSTRAINT, MAIL_DB_QUOTA_UNIT_INVALID},
        {with(kBoundDocument, R"("MB")", R"("")"), JSON_ERR_CONSTRAINT, MAIL_DB_QUOTA_UNIT_INVALID},
        {with(kBoundDocument, R"("mbox_quota": 5)", R"("mbox_quota": "5")"), JSON_ERR_NUMBER_EXPECTED, nullptr},
        {with(kBoundDocument, R"("mbox_quota": 5)", R"("mbox_quota": 9223372036854775808)"), JSON_ERR_NUMBER_RANGE,
         nullptr},
        {"{}", JSON_ERR_MISSING_FIELDS, nullptr},
        {"", JSON_ERR_OBJECT_EXPECTED, nullptr},
        {R"({"domain": {}, "certificates": []})", JSON_ERR_MISSING_FIELDS, nullptr},
        {with(kBoundDocument, R"("certificates": [)", R"("certificate": [)"), JSON_ERR_MISSING_FIELDS, nullptr},
        {with(kBoundDocument, R"("maillists": ["List-One"],)", ""), JSON_ERR_MISSING_FIELDS, nullptr},
        {with(kBoundDocument, R"({"name": "bare", "aliases": []})", "{}"), JSON_ERR_MISSING_FIELDS, nullptr},
        {with(kBoundDocument, R"({"name": "bare", "aliases": []})", R"({"name": "bare"})"), JSON_ERR_MISSING_FIELDS,
         nullptr},
        {with(kBoundDocument, R"({"name": "bare", "aliases": []})", R"({"aliases": []})"), JSON_ERR_MISSING_FIELDS,
         nullptr},
        {with(kBoundDocument, R"("certfile": "Dir/A.pem", )", ""), JSON_ERR_MISSING_FIELDS, nullptr},
        {with(kBoundDocument, R"({"name": "Cert-A", "certfile": "Dir/A.pem", "x": {}})", "{}"), JSON_ERR_MISSING_FIELDS,
         nullptr},
        {with(kBoundDocument, R"("certificates": [)", R"("certificates": {)"), JSON_ERR_ARRAY_EXPECTED, nullptr},
        {with(kBoundDocument, mail, "[]"), JSON_ERR_OBJECT_EXPECTED, nullptr},
    };
    // Each Bound is destroyed at the end of its iteration, so every refusal also exercises
    // releasing a record left at the point where the walk stopped.
    for (const Refusal& refusal : cases) {
        Bound bound(refusal.document);
        EXPECT_EQ(bound.code(), refusal.code) << refusal.document;
        if (refusal.detail != nullptr) {
            // A substring match: the message may carry more than the constraint text.
            EXPECT_NE(bound.message().find(refusal.detail), std::string::npos) << bound.message();
        }
    }
}

TEST(MailDbData, ArraysGrowOneElementPerItemAndCountWhatWasStored)
{
    // "Bad Alias" is the third domain alias, so the walk stops after two items were stored.
    Bound bound(with(kBoundDocument, R"("alias.org"])", R"("alias.org", "Bad Alias"])"));
    ASSERT_EQ(bound.code(), JSON_ERR_CONSTRAINT);
    EXPECT_EQ(texts(bound.data().dom_aliases), (std::vector<std::string>{"Alias.NET", "alias.org"}));
    // The capacity equals the count of stored items: the refused item caused no growth, and two
    // items took exactly two elements.
    EXPECT_EQ(bound.data().dom_aliases.capacity, 2u);
}

// Allows a fixed number of reallocations, then refuses every further one.
struct RationedAllocator {
    // Decremented on every call, even once it is spent.
    int reallocs_left;

    static void* alloc(void*, size_t size) { return std::malloc(size); }
    static void* realloc(void* user, void* pointer, size_t size)
    {
        auto* self = static_cast<RationedAllocator*>(user);
        // Post-decrement means reallocs_left = 2 lets the first two calls through (2 > 0, 1 > 0)
        // and refuses the third (0 > 0 is false). Only realloc is rationed: alloc never fails
        // here.
        return self->reallocs_left-- > 0 ? std::realloc(pointer, size) : nullptr;
    }
    static void free(void*, void* pointer) { std::free(pointer); }
};

// With `allowed` = n, the first n growths succeed and growth n + 1 returns null. So the loop makes
// each growth fail in turn until the first run that needs no more than it was given.
TEST(MailDbData, AFailedGrowthIsErrorTwentyAtEveryPoint)
{
    // Every array growth of the document in turn is the one that fails;
    // releasing what was bound so far must not leak.
    for (int allowed = 0;; ++allowed) {
        RationedAllocator ration{allowed};
        json_allocator allocator{&ration, RationedAllocator::alloc, RationedAllocator::realloc,
                                 RationedAllocator::free};
        Bound bound(kBoundDocument, &allocator);
        if (bound.code() == 0) {
            // One growth per stored item, matching the test above. The skipped arrays ("skip",
            // "extra") cost none.
            EXPECT_EQ(allowed, 8); // two domain aliases, a list, two mails, two mail aliases, a certificate
            break;
        }
        ASSERT_EQ(bound.code(), JSON_ERR_NO_MEMORY) << allowed;
        // Domain aliases are the first array that grows, so with one growth allowed the first
        // alias is kept and the second fails.
        if (allowed == 1) {
            EXPECT_EQ(bound.data().dom_aliases.count, 1u);
        }
    }
}

TEST(MailDbData, AMemberReadTwiceReplacesTheFirstReading)
{
    // The first "mails" reading, with its own alias array, must be released when the second
    // replaces it; the sanitizer build would report it otherwise.
    Bound bound(
        with(kBoundDocument, R"("mails": [)", R"("mails": [{"name": "old", "aliases": ["x", "y"]}], "mails": [)"));
    ASSERT_EQ(bound.code(), 0) << bound.message();
    // Two, not three: the second reading does not append to the first.
    ASSERT_EQ(bound.data().mails.count, 2u);
    EXPECT_STREQ(bound.data().mails.items[0].name, "Info");
    EXPECT_EQ(texts(bound.data().mails.items[0].aliases), (std::vector<std::string>{"Sales", "help"}));
}

// Factors are powers of 1024, matched with exact case and no surrounding spaces. Units above TB,
// and a null unit, give 0.
TEST(QuotaUnits, FactorsChecksAndConversion)
{
    const struct {
        const char* unit;
        uint64_t factor;
    } units[] = {
        {"B", 1},  {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824}, {"TB", 1099511627776}, {"mb", 0},
        {"Kb", 0}, {"", 0},      {"MB ", 0},      {"PB", 0},          {nullptr, 0},
    };
    for (const auto& unit : units) {
        EXPECT_EQ(quota_unit_factor(unit.unit), unit.factor) << (unit.unit ? unit.unit : "(null)");
        // A unit is valid exactly when it has a non-zero factor.
        EXPECT_EQ(is_valid_quota_unit(unit.unit), unit.factor != 0);
    }
    // An unknown unit converts to 0 bytes. Negative values are scaled too and saturate at
    // INT64_MIN. For example, (2^23 − 1) TB = 2^63 − 2^40 = INT64_MAX − (2^40 − 1).
    const struct {
        int64_t value;
        const char* unit;
        int64_t bytes;
    } conversions[] = {
        {5, "MB", 5242880},
        {3, "TB", 3298534883328},
        {5, "mb", 0},
        {INT64_MAX, "B", INT64_MAX},
        // 2^23 - 1 TB is the largest whole number of TB that fits.
        {8388607, "TB", INT64_MAX - 1099511627775},
        // Beyond 64 bits the product saturates: 2^23 TB is 2^63 bytes, and
        // 2^24 TB would wrap round to 0, a quota that admits nothing.
        {8388608, "TB", INT64_MAX},
        {16777216, "TB", INT64_MAX},
        {INT64_MAX / 1024 + 1, "KB", INT64_MAX},
        {-1, "TB", -1099511627776},
        {INT64_MIN / 1024 - 1, "KB", INT64_MIN},
    };
    for (const auto& c : conversions)
        EXPECT_EQ(quota_to_bytes(c.value, c.unit), c.bytes) << c.value << " " << c.unit;

    // -1 and every non-negative value are valid; -2 and below are not.
    const struct {
        int64_t value;
        bool valid;
    } quotas[] = {{-1, true}, {0, true}, {1, true}, {INT64_MAX, true}, {-2, false}, {INT64_MIN, false}};
    for (const auto& quota : quotas)
        EXPECT_EQ(mbox_quota_is_valid(quota.value), quota.valid) << quota.value;
}

std::string printed(const mail_db_data_t* data)
{
    char* text = nullptr;
    size_t length = 0;
    // open_memstream updates text and length only on flush or close, so both are read after the
    // fclose. The buffer belongs to the caller, hence the free.
    FILE* out = open_memstream(&text, &length);
    print_mail_db_data(out, data);
    std::fclose(out);
    // Built from the length, so the result does not depend on the buffer's terminator.
    std::string result(text, length);
    std::free(text);
    return result;
}

TEST(PrintMailDbData, DumpsTheRecordWithoutListsOrUnits)
{
    // A second certificate is appended so the expected text also pins what separates two
    // certificate entries.
    Bound bound(with(kBoundDocument, R"("certfile": "Dir/A.pem", "x": {}})",
                     R"("certfile": "Dir/A.pem", "x": {}}, {"name": "c2", "certfile": "c2.pem"})"));
    ASSERT_EQ(bound.code(), 0) << bound.message();
    // The expected text pins the dump byte for byte, including its indentation and punctuation.
    // Neither "maillists" nor any quota unit appears.
    EXPECT_EQ(printed(&bound.data()), R"(mail_db_data_t = {
  "domain": {
    "name": "Example.COM",
    "dom_aliases": [ "Alias.NET", "alias.org" ],
    "mails": [
      {
        "name": "Info",
        "mbox_quota": 5,
        "aliases": [ "Sales", "help" ]
  },
      {
        "name": "bare",
        "mbox_quota": -1,
        "aliases": [  ]
  }
    ]
  },
  "certificates": [
  {
    "name": "Cert-A",
    "certfile": "Dir/A.pem",
  },
  {
    "name": "c2",
    "certfile": "c2.pem",
  }
  ]
}
)");
}

TEST(PrintMailDbData, EmptyAndMissingRecords)
{
    // A zero-initialised record: a null name prints as "(null)" and zero-count arrays print empty.
    mail_db_data_t empty{};
    EXPECT_EQ(printed(&empty),
              "mail_db_data_t = {\n  \"domain\": {\n    \"name\": \"(null)\",\n"
              "    \"dom_aliases\": [  ],\n    \"mails\": [\n    ]\n  },\n"
              "  \"certificates\": [\n  ]\n}\n");
    // A null record prints a single line.
    EXPECT_EQ(printed(nullptr), "mail_db_data_t = (null)\n");
    // Run in a child so the output can be captured. With a null stream the dump goes to standard
    // error, and nothing reaches standard output.
    testsupport::ForkedRun run = testsupport::run_forked([] { print_mail_db_data(nullptr, nullptr); });
    EXPECT_EQ(run.err, "mail_db_data_t = (null)\n");
    EXPECT_EQ(run.out, "");
}

} // namespace
