// The shared sub-grammars, made once per process, and one run of the
// master.cf grammar over a text held in memory.
#include "transport/master_cf_parser.h"

namespace vantor::parser {

const EmptyLineParser empty_line_parser;
const CommentsParser comments_parser;
const CommentsLineParser comments_line_parser;
const ContinuousSpacesParser continuous_spaces_parser;

} // namespace vantor::parser

namespace vantor::mail::postfix {

std::size_t recognizeMasterCf(std::string_view text, MasterCfModel& model)
{
    MasterCfParser grammar(model);
    const char* const first = text.data();
    const spirit::parse_info<const char*> info = spirit::parse(first, first + text.size(), grammar);
    return static_cast<std::size_t>(info.stop - first);
}

} // namespace vantor::mail::postfix
