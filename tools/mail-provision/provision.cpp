// Reading and binding of the domain_info document. Nothing is changed on the
// host before the whole document has been read and checked.
#include "provision.h"

#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "domain_info.h"
#include "runtime/json_reader.h"

unsigned provisionFromStream(std::istream& input)
{
    std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};

    // The record's texts point into this buffer for the rest of the run; the
    // document ends at the first NUL byte, whatever follows it.
    static std::unique_ptr<char[]> document;
    document = std::make_unique<char[]>(text.size() + 1);
    std::strcpy(document.get(), text.c_str());

    std::unique_ptr<json_reader, decltype(&json_reader_free)> reader(json_reader_new(document.get(), nullptr),
                                                                     json_reader_free);
    domain_info* info = reader ? domain_info_new(reader.get()) : nullptr;
    if (info == nullptr)
        throw std::runtime_error("Can not create domain_info object");
    auto release = [&reader](domain_info* record) { domain_info_free(reader.get(), record); };
    std::unique_ptr<domain_info, decltype(release)> owned(info, release);

    if (domain_info_parse(reader.get(), info) != 0)
        throw std::runtime_error(std::string("can not parse data from stdin : ") + json_error_message(reader.get()));

    DomainMailConfig domain = makeDomainMailConfig(*info);
    SubscriptionMailConfig subscription = makeSubscriptionMailConfig(*info);
    return applyDomainMailConfig(domain, subscription);
}

unsigned provisionFromStdin()
{
    return provisionFromStream(std::cin);
}
