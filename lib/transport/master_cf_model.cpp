// The in-memory master.cf: lines in file order with the services keyed by
// name and type beside them. Replacing a service edits its line in place, so
// every other byte of the file stays as it was read.
#include "transport/master_cf_model.h"

#include <stdexcept>

namespace vantor::mail::postfix {

const char* moduleTypeKeyword(ModuleType type)
{
    switch (type) {
    case ModuleType::Inet:
        return "inet";
    case ModuleType::Unix:
        return "unix";
    case ModuleType::UnixDgram:
        return "unix-dgram";
    case ModuleType::Fifo:
        return "fifo";
    case ModuleType::Pass:
        return "pass";
    }
    return nullptr;
}

bool MasterCfModel::has(const std::string& name, ModuleType type) const
{
    return positions_.count(MasterCfKey(name, type)) != 0;
}

std::pair<const MasterCfModule*, const std::string*> MasterCfModel::get(const std::string& name, ModuleType type) const
{
    const MasterCfKey key(name, type);
    const auto module = modules_.find(key);
    const auto position = positions_.find(key);
    if (module == modules_.end() || position == positions_.end())
        throw std::out_of_range(msg::noSuchModule + name);
    return {&module->second, &*position->second};
}

// A service already present keeps its line where it is and only the text changes, so before is
// used only for a new key. Iterators into a std::list stay valid when other lines are added or
// erased, which is why positions_ can hold them.
void MasterCfModel::place(const MasterCfModule& module, const std::string& line, Lines::iterator before)
{
    const MasterCfKey key(module.name, module.type);
    const auto position = positions_.find(key);
    if (position != positions_.end())
        *position->second = line;
    else
        positions_.emplace(key, lines_.insert(before, line));
    modules_.insert_or_assign(key, module);
}

void MasterCfModel::put(const MasterCfModule& module, const std::string& line)
{
    place(module, line, lines_.end());
}

void MasterCfModel::insert(const MasterCfModule& module, const std::string& line)
{
    auto before = lines_.end();
    // Steps back over trailing zero-length lines: with lines "a", "", "" the new line goes right
    // after "a". A line of blanks is not empty here and stops the walk.
    while (before != lines_.begin() && std::prev(before)->empty())
        --before;
    place(module, line, before);
}

bool MasterCfModel::remove(const std::string& name, ModuleType type)
{
    const MasterCfKey key(name, type);
    // modules_ alone decides whether the key exists; the invariant then guarantees positions_
    // holds the same key.
    if (modules_.erase(key) == 0)
        return false;
    const auto position = positions_.find(key);
    // The line goes first, because its iterator lives in the positions_ entry erased next.
    lines_.erase(position->second);
    positions_.erase(position);
    return true;
}

void MasterCfModel::appendRaw(const std::string& text)
{
    lines_.push_back(text);
}

std::vector<MasterCfModule> MasterCfModel::list() const
{
    std::vector<MasterCfModule> modules;
    modules.reserve(modules_.size());
    // The map's key order (name, then type number) becomes the order of the vector.
    for (const auto& entry : modules_)
        modules.push_back(entry.second);
    return modules;
}

} // namespace vantor::mail::postfix
