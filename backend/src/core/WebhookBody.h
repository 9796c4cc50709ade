#pragma once
#include "core/AlarmEvent.h"

#include <map>
#include <string>

// The bodies of alarm webhooks: the default JSON body and the operator's templates with
// their {{name}} placeholders. Free functions without state; any thread.

// Name to text for the {{name}} placeholders of a body template.
std::map<std::string, std::string> placeholderValues(const AlarmEvent& event);
// Fills the placeholders the map knows, JSON-escaped; everything else stays as written.
std::string renderTemplate(const std::string& text, const std::map<std::string, std::string>& values);
// The text escaped for use inside a JSON string literal (no quotes added).
std::string jsonEscape(const std::string& text);
// The body sent when no template is set: compact JSON, keys sorted.
std::string defaultWebhookBody(const AlarmEvent& event);
// This computer's name, or empty.
std::string hostName();
