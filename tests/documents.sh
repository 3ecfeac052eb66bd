#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The documents that the install rules lay out in the doc folder, each as
# "INSTALLED SOURCE", paths relative to the doc folder and to the source
# tree: the README, every file of docs/ in a docs/ folder of its own (so
# that the links between them work as in the source tree), and the
# examples.
#
#   documents.sh SOURCE_DIR
set -euo pipefail

source_dir="$1"
echo "README.md README.md"
(cd "$source_dir" && find docs -type f | LC_ALL=C sort | sed 's/.*/& &/')
echo "examples/netlog_demo.cpp examples/netlog_demo.cpp"
echo "examples/nginx/netlog.conf examples/nginx/netlog.conf"
