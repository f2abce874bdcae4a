#pragma once

#include "session/SessionTypes.h"

#include <QList>
#include <QString>

/// What a permission card's options mean.
namespace PermissionOptions {

/// The options of a request the agent asks about: ("1", "Yes") and ("2", "No").
[[nodiscard]] QList<PermissionInfo::Option> yesNo();

/// The options of a Codex approval only the screen shows: "Apply"/"Cancel" for an edit, else
/// "Yes"/"No" for an MCP tool call.
[[nodiscard]] QList<PermissionInfo::Option> codexApproval(bool isEdit);

/// Whether the label's words refuse: it starts with "no", or says deny, reject, cancel or
/// decline, or "don't"/"do not" allow, approve, proceed or run. Letters inside other words
/// ("now", "~/notes", "node") and refusals of something else ("don't ask again") do not count.
[[nodiscard]] bool isDenialLabel(const QString& label);

/// "deny" or "allow" for the option `optionKey` of the card: by its label's meaning; a key
/// that names no option is a denial when it says cancel, or is "2" of a two-option card.
[[nodiscard]] QString decisionForOption(const PermissionInfo& permission, const QString& optionKey);

/// The option that gives `decision` ("allow" or "deny"): the first whose meaning it is; without
/// one, "1" for allow and "2" for deny, the yes/no keys.
[[nodiscard]] QString optionForDecision(const PermissionInfo& permission, const QString& decision);

}  // namespace PermissionOptions
