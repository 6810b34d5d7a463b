"""Excerpts under the search results of a site read from files.

Sphinx's search page fetches each result's page to cut an excerpt from it;
a browser refuses that fetch for a page opened from a file:// URL, so the
results come without excerpts. This extension writes every page's main
content into one script that the search page loads, and answers the search
page's fetch of a page from it; served over HTTP the site behaves as before.
"""

import json
from pathlib import Path

SCRIPT = "search-excerpts.js"

LOADER = """
(() => {
  const pages = %s;
  const fetchPage = window.fetch.bind(window);
  window.fetch = (url, ...rest) => {
    const root = document.documentElement.dataset.content_root || "";
    const name = String(url).startsWith(root) ? String(url).slice(root.length) : String(url);
    if (Object.prototype.hasOwnProperty.call(pages, name))
      return Promise.resolve(new Response('<div role="main">' + pages[name] + "</div>"));
    return fetchPage(url, ...rest);
  };
})();
"""


def keep_body(app, pagename, templatename, context, doctree):
    if doctree is not None and "body" in context:
        app.builder.search_excerpts[pagename + app.builder.out_suffix] = context["body"]
    if pagename == "search":
        app.add_js_file(SCRIPT)


def write_script(app, exception):
    if exception is not None or not hasattr(app.builder, "search_excerpts"):
        return
    static = Path(app.builder.outdir) / "_static"
    static.mkdir(exist_ok=True)
    pages = json.dumps(app.builder.search_excerpts, sort_keys=True).replace("</", "<\\/")
    (static / SCRIPT).write_text(LOADER % pages, encoding="utf-8")


def start(app):
    app.builder.search_excerpts = {}


def setup(app):
    app.connect("builder-inited", start)
    app.connect("html-page-context", keep_body)
    app.connect("build-finished", write_script)
    return {"parallel_read_safe": True, "parallel_write_safe": False}
