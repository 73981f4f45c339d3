// The master.cf grammar and writer on any file content. Whatever text the
// grammar reads to its end must be written back byte for byte, apart from
// what the model is documented to drop: empty lines at the end of the file
// (a last line gains its line feed), and the earlier of two entries with the
// same name and type. A file of line feeds only is written with one more.
// A model whose services are replaced by their canonical lines must be
// written as a file that reads back to the same services.
#include "fuzz_input.h"
#include "master_cf_service.h"
#include "transport/master_cf.h"
#include "transport/master_cf_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fuzz::fail;
using fuzz::sameService;

namespace postfix = vantor::mail::postfix;

std::string printable(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\n') {
            out += "\\n\n";
        } else if (c < 0x20 || c >= 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Aborts with both texts and the offset of their first difference.
void expectSame(const char* what, const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return;
    const size_t at =
        std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first - expected.begin();
    fail(std::string(what) + ": first difference at offset " + std::to_string(at) + "\n--- expected\n" +
         printable(expected) + "\n+++ written\n" + printable(actual));
}

using Keys = std::vector<postfix::MasterCfKey>;

Keys keys(const postfix::MasterCfModel& model)
{
    Keys all;
    for (const postfix::MasterCfModule& module : model.list())
        all.emplace_back(module.name, module.type);
    return all;
}

size_t lineFeeds(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::asText(data, size);
    postfix::MasterCfModel model;
    const size_t stop = postfix::recognizeMasterCf(text, model);
    if (stop > text.size())
        fail("recognition stopped past the end");
    if (stop != text.size())
        return 0;

    // Each model line stands for its physical lines; fewer in all than the
    // text has means an entry was replaced by a later one of the same key.
    size_t physical = 0;
    std::string joined;
    for (const std::string& line : model.lines()) {
        joined += (physical == 0 ? "" : "\n") + line;
        physical += lineFeeds(line) + 1;
    }
    if (physical > lineFeeds(text) + 1)
        fail("the model holds more lines than the text");
    const bool replaced = physical < lineFeeds(text) + 1;
    const bool onlyLineFeeds = text.find_first_not_of('\n') == std::string::npos;

    const std::string written = postfix::masterCfText(model);
    if (!replaced) {
        expectSame("the lines of the model", text, joined);
        std::string expected;
        if (onlyLineFeeds) {
            expected.assign(lineFeeds(text) + 1, '\n');
        } else {
            expected = text.substr(0, text.find_last_not_of('\n') + 1) + "\n";
        }
        expectSame("the file written back", expected, written);
    }

    // A file that lost an entry to a later one is not compared with its
    // text; what is written must then at least read back as written.
    if (replaced) {
        postfix::MasterCfModel again;
        if (postfix::recognizeMasterCf(written, again) != written.size())
            fail("the grammar stops inside the written file:\n" + printable(written));
        if (keys(again) != keys(model))
            fail("the written file holds other services");
        expectSame("the file written a second time", written, postfix::masterCfText(again));
    }

    // Every service replaced in place by its canonical line (refused with
    // std::invalid_argument when it has none), and one of ours added, as
    // transport-sync does: the file must read back with every service as it
    // was and every line as it was put.
    const std::vector<postfix::MasterCfModule> services = model.list();
    for (const postfix::MasterCfModule& module : services) {
        try {
            model.insert(module, postfix::masterCfLine(module));
        } catch (const std::invalid_argument&) {
        }
    }
    postfix::MasterCfModule added;
    added.name = "vantor-192.0.2.1-";
    added.type = postfix::ModuleType::Unix;
    added.chroot = false;
    added.command = {"smtp", "-o smtp_bind_address=192.0.2.1"};
    model.insert(added, postfix::masterCfLine(added));
    const std::string changed = postfix::masterCfText(model);
    postfix::MasterCfModel changedAgain;
    if (postfix::recognizeMasterCf(changed, changedAgain) != changed.size())
        fail("the grammar stops inside a changed file:\n" + printable(changed));
    if (keys(changedAgain) != keys(model))
        fail("the changed file holds other services:\n" + printable(changed));
    for (const postfix::MasterCfModule& module : model.list()) {
        const auto [read, line] = changedAgain.get(module.name, module.type);
        if (!sameService(*read, module) || *line != *model.get(module.name, module.type).second)
            fail("service " + module.name + " reads back changed:\n" + printable(changed));
    }
    return 0;
}
