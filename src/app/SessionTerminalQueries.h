#pragma once

class IslandViewModel;
class SupabaseUploader;

/// Answers the uploader's questions about which terminal shows a session (for a remote prompt,
/// a session, a pending question). The session model is copied on the main thread; the process
/// and screen searches then run on the asking thread.
void bindSessionTerminalQueries(SupabaseUploader& uploader, IslandViewModel& model);
