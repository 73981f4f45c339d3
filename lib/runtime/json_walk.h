// Building blocks for binding code over the pull reader: a walk over the
// members of an object that skips what the binding does not know, a walk over
// the elements of an array, string members, and arrays grown one zeroed slot
// at a time through the reader's allocator. Every failure is left in
// reader->error.
#pragma once

#include <cstring>
#include <string_view>

#include "runtime/json_reader.h"

// Sets the reader's error code (and, for JSON_ERR_CONSTRAINT, the text that
// its message names) and returns the code.
inline int json_fail(json_reader* reader, int code, const char* detail = nullptr)
{
    reader->error = code;
    if (detail != nullptr)
        reader->detail = detail;
    return code;
}

// A zeroed record of size bytes from the reader's allocator; null when the
// allocation fails.
inline void* json_alloc_zeroed(json_reader* reader, size_t size)
{
    void* record = reader->allocator.alloc(reader->allocator.user, size);
    if (record != nullptr)
        std::memset(record, 0, size);
    return record;
}

// Grows items by exactly one zeroed slot; false (items unchanged) when the
// allocator fails.
template <class Item, class Count>
bool json_grow(json_reader* reader, Item*& items, Count& capacity)
{
    void* grown = reader->allocator.realloc(reader->allocator.user, items, (capacity + 1) * sizeof(Item));
    if (grown == nullptr)
        return false;
    items = static_cast<Item*>(grown);
    std::memset(static_cast<void*>(&items[capacity]), 0, sizeof(Item));
    ++capacity;
    return true;
}

// Reads a string value into *field (the reader's allocation); false when the
// value is no string, with the reason in the reader.
inline bool json_read_string_field(json_reader* reader, char** field)
{
    *field = json_read_string(reader);
    return *field != nullptr;
}

// Walks the members of one object. visit(name) reads the value of a member it
// knows and returns true; the values of other members are skipped whatever
// they hold. *empty tells whether the object had no members at all. Returns
// the reader's error code.
template <class Visit>
int json_for_each_member(json_reader* reader, bool* empty, Visit visit)
{
    *empty = false;
    if (json_object_begin(reader) != 0)
        return reader->error;
    if (json_object_empty(reader)) {
        *empty = true;
        return 0;
    }
    for (;;) {
        const char* name = json_read_member_name(reader);
        if (reader->error != 0)
            return reader->error;
        if (!visit(std::string_view(name)))
            json_skip_value(reader);
        if (reader->error != 0)
            return reader->error;
        int ended = json_object_next(reader);
        if (reader->error != 0)
            return reader->error;
        if (ended == 1)
            return 0;
    }
}

// Walks the elements of one array: read() consumes one element and leaves any
// failure in the reader, which ends the walk. Returns the reader's error code.
template <class Read>
int json_for_each_element(json_reader* reader, Read read)
{
    if (json_array_begin(reader) != 0 || json_array_empty(reader))
        return reader->error;
    for (;;) {
        read();
        if (reader->error != 0)
            return reader->error;
        int ended = json_array_next(reader);
        if (reader->error != 0)
            return reader->error;
        if (ended == 1)
            return 0;
    }
}

// Reads an array of strings into list (items, count, capacity); check()
// rejects an element with the constraint text. A list read twice starts again
// at count 0 and reuses its array.
template <class List, class Check>
void json_read_string_list(json_reader* reader, List* list, Check check, const char* constraint)
{
    list->count = 0;
    json_for_each_element(reader, [&] {
        char* text = json_read_string(reader);
        if (text == nullptr)
            return;
        if (!check(text))
            json_fail(reader, JSON_ERR_CONSTRAINT, constraint);
        else if (list->count == list->capacity && !json_grow(reader, list->items, list->capacity))
            json_fail(reader, JSON_ERR_NO_MEMORY);
        else
            list->items[list->count++] = text;
    });
}
