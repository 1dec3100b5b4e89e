// What a browser submits for a form the proxy's pages write: the controls are read from the
// page's markup as a browser's parser and form submission treat them (entities decoded, the
// line feed after <textarea> dropped, line breaks of a one-line box removed and those of a text
// box sent as CR LF, unticked boxes left out). For the section editor's tests, which need the
// round trip of a value through its widget without a browser.
#pragma once

#include <string>

#include "base/cgimap.h"

namespace qvtest {

// The parameters the controls of `html` (text boxes, one-line boxes, radio buttons, check boxes,
// selects and hidden inputs) submit, in the order of the markup.
CGIMap form_submission(const std::string& html);
// The text of HTML markup with the entities the pages write decoded.
std::string html_unescaped(const std::string& text);

}  // namespace qvtest
