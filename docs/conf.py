# The documentation site: Sphinx with MyST's markdown and the furo theme,
# built by scripts/docs with warnings as errors and every reference checked.
project = "kolvex"
author = "zarn"
copyright = "zarn, MIT licence"
release = "1.0.0"

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Every heading down to ### gets an anchor, and a link to a page's heading
# that does not exist is a warning (so an error in scripts/docs).
myst_heading_anchors = 3
# A reference Sphinx cannot resolve is a warning too.
nitpicky = True

html_theme = "furo"
html_title = "kolvex"
# The site is read offline: no search index fetched from elsewhere, no
# "view source" links to a host.
html_show_sourcelink = False
html_copy_source = False
# A fence without a language is output or a message, not Python.
highlight_language = "text"
