#pragma once

class IslandViewModel;
class SleepManager;
class BackendMirror;

/// Applies what remote commands did to the session model at once: a prompt dispatched (working),
/// completed (done), an interrupt (stopped), and keeps the keep-awake of remote mode fresh while
/// commands run. Every handler runs on the main thread and does nothing once the model is gone.
void bindRemotePromptEvents(BackendMirror& uploader, IslandViewModel& model, SleepManager& sleep);
