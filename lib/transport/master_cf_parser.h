// The master.cf grammar (Boost Spirit Classic): recognises text in the
// master.cf format and fills a MasterCfModel while it reads, one service
// entry with its exact text per service, one keyless line per comment or
// blank line. No white space is skipped implicitly. Recognition never fails
// at the start; it stops at the first line it cannot read, and the caller
// turns text left over into a syntax error.
#pragma once

#include "transport/master_cf_model.h"

#include <boost/spirit/include/classic_assign_actor.hpp>
#include <boost/spirit/include/classic_chset.hpp>
#include <boost/spirit/include/classic_core.hpp>
#include <boost/spirit/include/classic_functor_parser.hpp>

#include <cstddef>
#include <iterator>
#include <limits>
#include <list>
#include <string>
#include <string_view>

namespace vantor::parser {

namespace classic = boost::spirit::classic;

// Tab, space and carriage return: what separates fields and words, as
// Postfix splits a service entry. A CR before a line feed stays part of the
// text of the line it ends.
inline const classic::chset<char>& blankChars()
{
    static const classic::chset<char> blanks("\t \r");
    return blanks;
}

// What Postfix counts as white space when it decides whether a line is
// blank, a comment or the continuation of an entry: the blanks, vertical
// tab and form feed. The last two are no separator inside an entry.
inline const classic::chset<char>& lineSpaceChars()
{
    static const classic::chset<char> spaces("\t \r\v\f");
    return spaces;
}

// Zero or more white-space characters: a blank line, also an empty one.
struct EmptyLineParser : classic::grammar<EmptyLineParser> {
    template <class Scanner>
    struct definition {
        explicit definition(const EmptyLineParser&) { start_ = *classic::chset<char>(lineSpaceChars()); }
        const classic::rule<Scanner>& start() const { return start_; }
        classic::rule<Scanner> start_;
    };
};

// "#" and everything up to the line feed.
struct CommentsParser : classic::grammar<CommentsParser> {
    template <class Scanner>
    struct definition {
        explicit definition(const CommentsParser&)
        {
            start_ = classic::ch_p('#') >> *(classic::anychar_p - classic::ch_p('\n'));
        }
        const classic::rule<Scanner>& start() const { return start_; }
        classic::rule<Scanner> start_;
    };
};

extern const EmptyLineParser empty_line_parser;
extern const CommentsParser comments_parser;

// White space, then a comment: a line whose first character other than
// white space is "#". Postfix takes a "#" for a comment there and nowhere
// else; inside an entry it is a character like any other.
struct CommentsLineParser : classic::grammar<CommentsLineParser> {
    template <class Scanner>
    struct definition {
        explicit definition(const CommentsLineParser&) { start_ = empty_line_parser >> comments_parser; }
        const classic::rule<Scanner>& start() const { return start_; }
        classic::rule<Scanner> start_;
    };
};

// The separator between fields and words: blanks on the same line, or, to
// continue an entry on a later line, the line feed, any blank or comment
// lines, and the blanks that start the continuation line, which must then
// hold something other than white space and not start with "#" (a comment
// line, which does not continue anything). It can match nothing.
struct ContinuousSpacesParser : classic::grammar<ContinuousSpacesParser> {
    template <class Scanner>
    struct definition {
        explicit definition(const ContinuousSpacesParser&)
        {
            using classic::ch_p;
            const classic::chset<char> blanks(blankChars());
            const classic::chset<char> spaces(lineSpaceChars());
            start_ = *blanks >> !(ch_p('\n') >> *(empty_line_parser >> !comments_parser >> ch_p('\n')) >> +blanks >>
                                  classic::eps_p(*spaces >> (classic::anychar_p - spaces - ch_p('\n') - ch_p('#'))));
        }
        const classic::rule<Scanner>& start() const { return start_; }
        classic::rule<Scanner> start_;
    };
};

extern const CommentsLineParser comments_line_parser;
extern const ContinuousSpacesParser continuous_spaces_parser;

// Appends each matched word to a list.
class WordAppender {
public:
    explicit WordAppender(std::list<std::string>& words) : words_(words) {}
    void operator()(const char* first, const char* last) const { words_.emplace_back(first, last); }

private:
    std::list<std::string>& words_;
};

// Assigns a fixed value to its target when its rule matches. Spirit calls
// an action with the matched range, or with the matched character for a
// character parser.
template <class Target, class Value>
class ConstAssigner {
public:
    ConstAssigner(Target& target, Value value) : target_(target), value_(value) {}
    template <class Iterator>
    void operator()(Iterator, Iterator) const
    {
        target_ = value_;
    }
    template <class Attribute>
    void operator()(Attribute) const
    {
        target_ = value_;
    }

private:
    Target& target_;
    Value value_;
};

} // namespace vantor::parser

namespace vantor::mail::postfix {

// Inside a grammar class "parser" names Spirit's parser base, so the shared
// parts are reached by these names.
namespace spirit = boost::spirit::classic;
namespace grammars = ::vantor::parser;

// Puts the current module with its matched text into the model, then starts
// the next entry from the defaults.
class MasterCfModuleAppender {
public:
    MasterCfModuleAppender(MasterCfModel& model, MasterCfModule& current) : model_(model), current_(current) {}
    void operator()(const char* first, const char* last) const
    {
        model_.put(current_, std::string(first, last));
        current_ = MasterCfModule();
    }

private:
    MasterCfModel& model_;
    MasterCfModule& current_;
};

// Appends a comment or blank line, possibly empty, as a keyless line.
class MasterCfRawAppender {
public:
    explicit MasterCfRawAppender(MasterCfModel& model) : model_(model) {}
    void operator()(const char* first, const char* last) const { model_.appendRaw(std::string(first, last)); }

private:
    MasterCfModel& model_;
};

// One parse of one text into model.
class MasterCfParser : public spirit::grammar<MasterCfParser> {
public:
    explicit MasterCfParser(MasterCfModel& model) : model_(model) {}

    template <class Scanner>
    struct definition {
        explicit definition(const MasterCfParser& self);
        const spirit::rule<Scanner>& start() const { return file_; }
        spirit::rule<Scanner> file_, line_, service_, name_, type_, wakeup_, wakeupTime_, maxproc_, command_, word_;
    };

private:
    MasterCfModel& model_;
    // The entry being read; the grammar object is const while it runs.
    mutable MasterCfModule current_;
};

// A number as Postfix reads it, digits only; one beyond what an int holds
// reads as the largest int, so that a huge limit never reads as "-".
class IntAssigner {
public:
    explicit IntAssigner(int& target) : target_(target) {}
    void operator()(const char* first, const char* last) const
    {
        constexpr int largest = std::numeric_limits<int>::max();
        int value = 0;
        for (; first != last; ++first) {
            const int digit = *first - '0';
            value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
        }
        target_ = value;
    }

private:
    int& target_;
};

// One word as Postfix splits an entry: up to a blank, except inside braces,
// so "{ a b }" and "x{a b}y" are one word each. Braces are counted, not
// recursed into, so no nesting depth can exhaust the stack. A word ends
// before a brace still open at the end of its line and at a NUL byte;
// Postfix would join the next line to the brace or cut the word there, but
// no file it writes holds either.
struct WordScanner {
    using result_t = spirit::nil_t;
    template <class Scanner>
    std::ptrdiff_t operator()(const Scanner& scan, result_t&) const
    {
        const auto start = scan.first;
        auto end = start; // after the last character outside braces
        int level = 0;
        for (auto at = start; at != scan.last && *at != '\n' && *at != '\0'; ++at) {
            const char c = *at;
            if (level == 0 && (c == ' ' || c == '\t' || c == '\r'))
                break;
            if (c == '{')
                ++level;
            else if (c == '}' && level > 0)
                --level;
            if (level == 0)
                end = std::next(at);
        }
        scan.first = end;
        return end == start ? -1 : std::distance(start, end);
    }
};

template <class Scanner>
MasterCfParser::definition<Scanner>::definition(const MasterCfParser& self)
{
    using grammars::ConstAssigner;
    using spirit::anychar_p;
    using spirit::ch_p;
    using spirit::str_p;
    using Flag = boost::logic::tribool;

    MasterCfModule& m = self.current_;
    const auto& sep = grammars::continuous_spaces_parser;
    const spirit::chset<char> blanks(grammars::blankChars());
    const spirit::chset<char> spaces(grammars::lineSpaceChars());

    const auto flag = [](Flag& column) {
        return ch_p('y')[ConstAssigner<Flag, bool>(column, true)] |
               ch_p('n')[ConstAssigner<Flag, bool>(column, false)] | ch_p('-');
    };
    const auto type = [&m](const char* keyword, ModuleType value) {
        return str_p(keyword)[ConstAssigner<ModuleType, ModuleType>(m.type, value)];
    };
    const auto conditional = ch_p('?')[ConstAssigner<bool, bool>(m.wakeupFlag, true)];

    file_ = line_ >> *(ch_p('\n') >> line_) >> !ch_p('\n');
    line_ = service_[MasterCfModuleAppender(self.model_, m)] |
            grammars::comments_line_parser[MasterCfRawAppender(self.model_)] |
            grammars::empty_line_parser[MasterCfRawAppender(self.model_)];
    service_ = name_ >> sep >> type_ >> sep >> flag(m.priv) >> sep >> flag(m.unpriv) >> sep >> flag(m.chroot) >> sep >>
               wakeup_ >> sep >> maxproc_ >> sep >> command_ >> *blanks;
    // An entry starts in the first column with anything but white space or
    // the "#" of a comment line: "[::1]:10025", "Relay" and "relay#x" are
    // names to Postfix.
    name_ = (spirit::eps_p(anychar_p - spaces - ch_p('\n') - ch_p('#')) >> word_)[spirit::assign_a(m.name)];
    // "unix-dgram" before "unix", or it would be read as "unix" and "-dgram".
    type_ = type("inet", ModuleType::Inet) | type("unix-dgram", ModuleType::UnixDgram) |
            type("unix", ModuleType::Unix) | type("fifo", ModuleType::Fifo) | type("pass", ModuleType::Pass);
    // Postfix also takes "?" and "-?" (no wakeup time, flagged).
    wakeup_ = (ch_p('-') >> !conditional) | (wakeupTime_ >> !conditional) | conditional;
    wakeupTime_ = (+spirit::digit_p)[IntAssigner(m.wakeup)];
    maxproc_ = ch_p('-') | (+spirit::digit_p)[IntAssigner(m.maxproc)];
    word_ = spirit::functor_parser<WordScanner>();
    command_ = word_[grammars::WordAppender(m.command)] >> *(sep >> word_[grammars::WordAppender(m.command)]);
}

// Runs the grammar over text into model; the offset at which recognition
// stopped (text.size() when all of it was read).
std::size_t recognizeMasterCf(std::string_view text, MasterCfModel& model);

} // namespace vantor::mail::postfix
