// The section editor's page: the list of sections, the search over their entries, one section's
// view, its add and edit dialogs and the actions they submit, all rendered from the schema with
// no code per section (the Section members in section_editor.cc, the fields' rows in
// field_form.cc). It takes one section's lock at a time, never two at once.
#pragma once

class CGIMap;
class Filebuf;

// Appends the page for `parameters` ("section", "subsection", "id", "action", "direction",
// "dialog", "matchname", "matchvalue" and the fields' "F<n>" inputs). A section name that names
// no section is reported on the page; it never adds to the registry.
void section_editor_page(Filebuf* page, const CGIMap& parameters);
