"""vendra: product, keyword and market analysis for Amazon sellers.

The package's Python files form the host layer; the native modules built from
``native/`` are installed beside them under their dotted names.
"""
