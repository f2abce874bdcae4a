#pragma once

class IslandViewModel;
class BackendMirror;

/// Answers the uploader's questions about which terminal shows a session (for a remote prompt,
/// a session, a pending question), on any thread. The session model is copied on the main
/// thread whenever it changes; a question takes the latest copy and runs the process and screen
/// searches on the asking thread, without waiting for the main thread.
void bindSessionTerminalQueries(BackendMirror& uploader, IslandViewModel& model);
