#pragma once

class PermissionDecider;
class BackendMirror;

/// Hands the phone's permission decisions that the uploader takes in to the app's decider, so
/// that they reach the agents by the roads a press on the island takes.
void bindRemotePermissionDecisions(BackendMirror& uploader, PermissionDecider& decider);
