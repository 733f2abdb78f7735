# The documentation site: `cmake --build build --target docs` lays these sources out in
# build/docs/src beside the README and the public headers and builds build/docs/html,
# running the tutorials (docs/tutorials/) on the build's Python package.
import os

from sphinx_gallery.sorting import FileNameSortKey

project = "corti"
author = "the corti developers"
copyright = "the corti developers, MIT licence"
release = version = os.environ.get("CORTI_VERSION", "")

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "sphinx_gallery.gen_gallery",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "tutorials/README.txt", "**/*.ipynb", "_generated/*"]

# Markdown as GitHub shows it: the README and docs/*.md read the same on the site.
myst_enable_extensions = []
myst_heading_anchors = 3
suppress_warnings = ["myst.header"]

# The Python API from the package's docstrings, which are numpy-style prose.
autodoc_member_order = "bysource"
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_validation_checks = set()

sphinx_gallery_conf = {
    "examples_dirs": "tutorials",
    "gallery_dirs": "auto_tutorials",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "within_subsection_order": FileNameSortKey,
    "matplotlib_animations": False,
}

html_theme = "alabaster"
html_title = f"corti {release}"
html_theme_options = {"description": "auditory-periphery model stages", "page_width": "1100px", "body_max_width": "850px"}
html_static_path = []


# The C++ page: every public header, <corti/NAME.h>, as installed: its opening comment as
# the section's text, then the header itself, whose declarations carry their comments.
def _cpp_page(root):
    import glob
    import re

    headers = sorted(glob.glob(os.path.join(root, "..", "include", "corti", "*.h")))
    page = ["# The C++ headers\n",
            "Every public header, as `cmake --install` puts it in `PREFIX/include/corti/`; each",
            "compiles alone. [Using corti from C++](../cpp.md) shows them in use.\n"]
    for path in headers:
        name = os.path.basename(path)
        text = open(path).read()
        opening = re.match(r"\s*(/\*.*?\*/|(?://[^\n]*\n)+)", text, re.S)
        about = ""
        if opening:
            about = "\n".join(re.sub(r"^\s*(/\*+|\*+/|\*\*|//) ?", "", line).rstrip()
                              for line in opening.group(1).splitlines()).strip()
            about = re.sub(r"^corti/" + re.escape(name) + r":\s*", "", about)
        page += [f"## `<corti/{name}>`\n", "```text", about, "```\n",
                 f"```{{literalinclude}} ../../include/corti/{name}", ":language: cpp", "```\n"]
    os.makedirs(os.path.join(root, "api"), exist_ok=True)
    with open(os.path.join(root, "api", "cpp.md"), "w") as f:
        f.write("\n".join(page))


_cpp_page(os.path.dirname(os.path.abspath(__file__)))


# Every plug-in's function, in the order the package lists them (corti.plugins()).
def _plugin_functions(root):
    import corti

    os.makedirs(os.path.join(root, "_generated"), exist_ok=True)
    with open(os.path.join(root, "_generated", "plugin-functions.rst"), "w") as f:
        f.write("".join(f".. autofunction:: corti.{name}\n\n" for name in corti.plugins()))


_plugin_functions(os.path.dirname(os.path.abspath(__file__)))
