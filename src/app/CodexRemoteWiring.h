#pragma once

class CodexPermissionDetector;
class CodexRemoteControl;
class QObject;
class PermissionDecider;
class BackendMirror;
class TerminalInputInjector;

/// The remote Codex sessions' control, filed in the uploader's registry, with its turns' output
/// going to the phone as response chunks and its approvals answered first by the decider.
/// A child of `parent` made after the decider, so it outlives the decider's road to it.
CodexRemoteControl* makeCodexRemoteControl(BackendMirror& uploader, PermissionDecider& decider, QObject* parent);

/// Decisions typed into the hidden terminals of the uploader's Codex resumes, the decider's
/// first road for a Codex card.
void bindCodexResumePTYDecisions(BackendMirror& uploader, PermissionDecider& decider);

/// Decisions on Codex sessions of the desktop app or its editor extension, and on terminal
/// sessions whose keystrokes failed, answered over the desktop app's IPC socket.
void bindCodexDesktopIPCDecisions(BackendMirror& uploader, PermissionDecider& decider);

/// Decisions typed into the terminals that show the remote interface of the uploader's Codex
/// sessions, by the decider after the app server, and the detector's look at those screens.
void bindCodexRemoteTUIPermission(BackendMirror& uploader, PermissionDecider& decider,
                                  CodexPermissionDetector& detector, TerminalInputInjector& injector);
