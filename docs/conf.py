# The documentation site: Sphinx with MyST's markdown and the furo theme,
# built by scripts/docs with warnings as errors and every reference checked.
project = "kolvex"
author = "zarn"
copyright = "zarn, MIT licence"
release = "1.0.0"

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

# A copy button on every code block (the prompt and output lines of a
# console block are not copied); search results with excerpts even when the
# site is read from files.
extensions = ["myst_parser", "sphinx_copybutton", "search_excerpts"]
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
# Quotes and ellipses are typeset, dashes never: `--no-compile` in a heading
# or a sentence stays two hyphens, and the site's search finds it.
smartquotes_action = "qe"
# A fence without a language is output or a message, not Python.
highlight_language = "text"
