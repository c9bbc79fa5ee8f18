// The owner of the test programs' precompiled header: compiling this
// program builds the header that every test program reuses. It does nothing.
int main()
{
    return 0;
}
