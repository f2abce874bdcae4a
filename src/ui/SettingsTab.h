#pragma once

/// The tabs of the settings window.
enum class SettingsTab { general, pairing, character, notifications, agents };
