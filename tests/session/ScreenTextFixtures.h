#pragma once

#include <QString>

// Texts of terminal screens and prompts that several tests build on.

inline const QString kEsc(QChar(0x1b));

/// The command of the recorded heredoc approval prompt (codex-heredoc-approval).
inline const QString kHeredocCommand = QStringLiteral("cat <<'EOF' > notes.txt\nfirst line\nEOF");
