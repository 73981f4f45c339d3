// The members of one JSON object, bound through a table: each row names a
// member, says how its value is read and where it is stored, and whether the
// object is incomplete without it. One walk reads the object; the first
// failure is left in reader->error, a missing required member as
// JSON_ERR_MISSING_FIELDS once the object has ended.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/json_reader.h"
#include "runtime/json_walk.h"

// One row of a member table over the record type Record. read consumes the
// member's value and stores it in the record; a value it refuses is left as
// the reader's error, which ends the walk.
template <class Record>
struct json_member {
    std::string_view name;
    void (*read)(json_reader* reader, Record* record);
    bool required;
};

// Reads one object into record through members. A member the table names is
// read by its row, again each time it is repeated (the last value stays);
// other members are skipped whatever they hold. An optional member that is
// absent leaves its field as the caller set it before the call, which is how
// defaults are given. Returns the reader's error code.
template <class Record, size_t N>
int json_read_members(json_reader* reader, Record* record, const json_member<Record> (&members)[N])
{
    bool seen[N] = {};
    bool empty;
    const int code = json_for_each_member(reader, &empty, [&](std::string_view name) {
        for (size_t i = 0; i < N; ++i) {
            if (members[i].name == name) {
                seen[i] = true;
                members[i].read(reader, record);
                return true;
            }
        }
        return false;
    });
    if (code != 0)
        return code;
    // Checked once the object has ended, so the error offset is the same
    // whichever member is missing.
    for (size_t i = 0; i < N; ++i)
        if (members[i].required && !seen[i])
            return json_fail(reader, JSON_ERR_MISSING_FIELDS);
    return 0;
}

// The record type of a data member pointer.
template <class Pointer>
struct json_field_of;
template <class Record, class Field>
struct json_field_of<Field Record::*> {
    using record = Record;
};

template <auto Field>
using json_record_of = typename json_field_of<decltype(Field)>::record;

// Row readers for the plain kinds of value, stored in the field named by the
// template argument: {"domain", json_store_string<&transport_info_domain::domain>, true}.
template <auto Field>
void json_store_string(json_reader* reader, json_record_of<Field>* record)
{
    json_read_string_field(reader, &(record->*Field));
}

// true and false as 1 and 0.
template <auto Field>
void json_store_bool(json_reader* reader, json_record_of<Field>* record)
{
    record->*Field = json_read_bool(reader);
}

template <auto Field>
void json_store_int32(json_reader* reader, json_record_of<Field>* record)
{
    record->*Field = json_read_int32(reader);
}
