#pragma once

#include "transcripts/ConversationInfo.h"

// The transcript reader's session record and its enumerations, which nearly every part of the
// session model speaks of, by their short names. Only the library's own sources and tests
// include this header: its public headers, which other libraries read, spell the names out.
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
