/*
 * Translates editing commands to and from menu command names through one table, so both directions
 * share the same spelling.
 */
#include "platform/desktop/ApplicationMenu.hpp"

#include <array>
#include <utility>

namespace plovtern {

namespace {

constexpr std::array<std::pair<EditCommand, std::string_view>, 6> menuCommands{{
    {EditCommand::undo, "undo:"},
    {EditCommand::redo, "redo:"},
    {EditCommand::cut, "cut:"},
    {EditCommand::copy, "copy:"},
    {EditCommand::paste, "paste:"},
    {EditCommand::selectAll, "selectAll:"},
}};

}  // namespace

std::string_view toString(EditCommand command) {
    // Drops the trailing colon: "copy:" gives "copy".
    for (const auto& [known, name] : menuCommands)
        if (known == command) return name.substr(0, name.size() - 1);
    return {};
}

std::optional<EditCommand> editCommandFromMenuCommand(std::string_view command) {
    // Compares the whole name, colon included, so the text toString() returns is not accepted
    // here.
    for (const auto& [known, name] : menuCommands)
        if (name == command) return known;
    return std::nullopt;
}

}  // namespace plovtern
