#!/usr/bin/perl
# Writes COUNT files into 50 directories below OUT, cut from the bytes of
# the DLLs named on standard input, one path a line, read one after the
# other: real machine code and data, never the same bytes twice, and in
# name order the files follow the DLLs' own order, as related files sit
# together in a real tree. Sizes run from 1 KiB to 16 KiB, 8.5 KiB on
# average, and follow from the file's number alone, so the same COUNT
# always gives the same tree.
#   find ... | perl bench/make_files.pl OUT COUNT
use strict;
use warnings;

my ($out, $count) = @ARGV;
die "usage: make_files.pl OUT COUNT <dll-list\n" unless defined $count && $count =~ /^\d+$/;
my $directories = 50;
my @sources = map { chomp; $_ } grep { /\S/ } <STDIN>;

my $source;
sub next_bytes {
    my ($wanted) = @_;
    my $bytes = '';
    while (length($bytes) < $wanted) {
        if (!defined $source || eof($source)) {
            die "make_files.pl: the DLLs hold too few bytes\n" unless @sources;
            my $path = shift @sources;
            open($source, '<:raw', $path) or die "make_files.pl: $path: $!\n";
        }
        my $got = read($source, my $chunk, $wanted - length($bytes));
        die "make_files.pl: read failed: $!\n" unless defined $got;
        $bytes .= $chunk;
    }
    return $bytes;
}

mkdir $out or die "make_files.pl: $out: $!\n";
for my $d (0 .. $directories - 1) {
    my $dir = sprintf('%s/group%02d', $out, $d);
    mkdir $dir or die "make_files.pl: $dir: $!\n";
}
for my $k (0 .. $count - 1) {
    my $size = 1024 + ($k * 7919) % 15361;
    my $path = sprintf('%s/group%02d/file%05d.bin', $out, int($k * $directories / $count), $k);
    open(my $file, '>:raw', $path) or die "make_files.pl: $path: $!\n";
    print $file next_bytes($size) or die "make_files.pl: $path: $!\n";
    close($file) or die "make_files.pl: $path: $!\n";
}
